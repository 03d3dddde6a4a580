import { Skeleton } from "@/components/ui/skeleton";
import { cn } from "@/lib/utils";

/** The placeholder of a skill row while its list loads. */
export function SkillRowSkeleton({
  className,
  actionClassName = "h-4 w-28",
}: {
  className?: string;
  actionClassName?: string;
}) {
  return (
    <div className={cn("flex items-center gap-4", className)}>
      <Skeleton className="size-11 rounded-xl" />
      <div className="flex-1">
        <Skeleton className="h-4 w-40" />
        <Skeleton className="mt-2 h-4 w-3/5" />
      </div>
      <Skeleton className={actionClassName} />
    </div>
  );
}
