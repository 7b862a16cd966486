// The last line of defence: a rendering failure anywhere below replaces the page with a
// reassurance and a way to reload; copies and processes run on in the backend.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error('unknown error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[quarn] render crash:', error, info.componentStack ?? '');
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const e = this.state.error;
    const text = e instanceof Error ? `${e.name}: ${e.message}` : String(e);
    return (
      <div className="crash" role="alert">
        <h1>Something broke in the interface</h1>
        <p>Copies and processes in progress have NOT been touched and continue in the background. Reload the interface to resume.</p>
        <button type="button" onClick={() => window.location.reload()}>
          Reload interface
        </button>
        <pre className="crash-error" data-selectable="true">
          {text}
        </pre>
      </div>
    );
  }
}
