// The phase screens are built separately; until then each tab shows its name.
import type { ProjectDocument } from '../shell/types';

export interface ScreenProps {
  doc: ProjectDocument;
  refresh: () => void;
  setDoc: (doc: ProjectDocument) => void;
  readOnly: boolean;
  /** the Import screen tells whether an import runs */
  onImportActive: (active: boolean) => void;
  /** the Sync screen tells that the stopwatch answers changed */
  onStopwatchChange: () => void;
}

export function PlaceholderScreen({ name, doc }: ScreenProps & { name: string }) {
  return (
    <section className="screen placeholder" data-screen={name.toLowerCase()}>
      <h2>{name}</h2>
      <p>{doc.name}</p>
    </section>
  );
}
