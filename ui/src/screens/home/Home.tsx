// Home: the projects list. The full screen (covers, Locate…, the reference library and About)
// comes with its own work; this is the list with its open, shortcuts and bug report entries.
import type { ProjectCard } from '../../shell/projectList';
import { HelpButtons } from '../../shell/Bars';

export interface HomeProps {
  projects: ProjectCard[];
  onOpen: (name: string) => void;
  onShortcuts: () => void;
  onReport: () => void;
}

export function Home({ projects, onOpen, onShortcuts, onReport }: HomeProps) {
  return (
    <main className="home" data-screen="home">
      <header className="home-head">
        <h1>Projects</h1>
        <span className="spacer" />
        <HelpButtons onShortcuts={onShortcuts} onReport={onReport} />
      </header>
      <ul className="project-list">
        {projects.map((p) => (
          <li key={p.name} className={p.reachable ? '' : 'missing'}>
            <button type="button" className="project-card" onClick={() => onOpen(p.name)} disabled={!p.reachable}>
              <span className="project-card-name">{p.name}</span>
              <span className="project-card-meta">
                {p.status} · {p.cameras} cameras · {p.size}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </main>
  );
}
