export interface XrayStandin {
  handle(...args: unknown[]): boolean;
  reset(): void;
}
export function attachXray(state: unknown): XrayStandin;
