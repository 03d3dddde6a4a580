import { Component, type ErrorInfo, type ReactNode } from "react";
import { FatalErrorScreen } from "./fatal-error-screen";

export function failureMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return "";
  }
}

interface State {
  message: string | null;
}

/**
 * Catches any render failure beneath it and shows the fatal screen from then
 * on. It never resets: only the reload button leaves the screen.
 */
export class RendererErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { message: null };

  static getDerivedStateFromError(error: unknown): State {
    return { message: failureMessage(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Norvelta renderer failed", error, info.componentStack);
  }

  render() {
    if (this.state.message !== null) return <FatalErrorScreen message={this.state.message} />;
    return this.props.children;
  }
}
