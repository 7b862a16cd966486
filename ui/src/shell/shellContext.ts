// What the frame offers the parts rendered inside it (toasts, alerts, Home and the screens):
// opening a project by name or by its file, and the shortcuts panel.
import { createContext, useContext } from 'react';

export interface ShellApi {
  /** opens a project by name (the overlay follows the open job) */
  openProject(name: string): void;
  /** opens a project file chosen with the picker or given by the Finder */
  openProjectFile(path: string): Promise<void>;
  showShortcuts(): void;
}

export const ShellContext = createContext<ShellApi>({
  openProject: () => {},
  openProjectFile: async () => {},
  showShortcuts: () => {},
});

export function useShell(): ShellApi {
  return useContext(ShellContext);
}
