// The page icon's image, carried inside the script so that the sign-in
// screens show it even before any other asset could load.
const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" fill="none"><rect width="64" height="64" rx="16" fill="#16a34a"/><path d="M19 46V18h5.2l15.6 19.4V18H45v28h-5.2L24.2 26.6V46z" fill="#fff"/><circle cx="48" cy="16" r="4" fill="#bbf7d0"/></svg>';
const LOGO_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(LOGO_SVG)}`;

export function ProductLogo({ className }: { className?: string }) {
  return <img src={LOGO_URL} alt="" width={48} height={48} className={className ?? "size-12 shrink-0"} />;
}
