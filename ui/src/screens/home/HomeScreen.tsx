// Home: the room on the left; the work column with the wordmark, the help actions, New and
// Open project, the recent projects and the reference library.
import { useEffect, useState } from 'react';
import { openProject, removeProject, revealProject } from '../../api/client';
import { errorInfo, errorText } from '../../api/errors';
import { pickProjectFile } from '../../api/pickers';
import { Dialog } from '../../kit/Dialog';
import { notify } from '../../live/events';
import { SwitchGuard } from '../../shell/ImportGuards';
import type { ProjectCard } from '../../shell/projectList';
import { useTour } from '../../tour/TourProvider';
import { tourTarget } from '../../tour/targets';
import { AboutDialog } from './AboutDialog';
import { Library } from './library/Library';
import { NewProjectDialog } from './NewProjectDialog';
import { onePickerAction, useImportGuard } from './openFlows';
import { RecentList } from './RecentList';
import { Room } from './room/Room';
import './home.css';

export interface HomeProps {
  projects: ProjectCard[];
  /** why the project list could not be read, or null */
  listError?: string | null;
  onOpen: (name: string) => void;
  onRefresh: () => Promise<unknown>;
  onShortcuts: () => void;
  onReport: () => void;
}

export function Home({ projects, listError = null, onOpen, onRefresh, onShortcuts, onReport }: HomeProps) {
  const tour = useTour();
  const { guard, pausing, guarded, pauseAndOpen, stay } = useImportGuard();
  const [dialog, setDialog] = useState<'new' | 'about' | null>(null);
  const [converted, setConverted] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const setRowError = (name: string, text: string | null) =>
    setRowErrors((prev) => {
      const next = { ...prev };
      if (text === null) delete next[name];
      else next[name] = text;
      return next;
    });

  useEffect(() => {
    tour.autoStartChapter('start');
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per mount
  }, []);

  const openGuarded = (name: string) => void guarded(name, () => onOpen(name));

  const openFile = () =>
    onePickerAction(async () => {
      let path: string | null;
      try {
        path = (await pickProjectFile()).path;
      } catch {
        notify('Could not open the file picker.', 'error');
        return;
      }
      if (!path) return;
      let reply;
      try {
        reply = await openProject(path);
      } catch (e) {
        notify(errorText(e, `Couldn't open "${path}".`) + " Pick the project's .qn file and try again.", 'error');
        return;
      }
      await onRefresh();
      if (reply?.converted) setConverted(reply.name);
      else openGuarded(reply.name);
    });

  const locate = (row: string) =>
    onePickerAction(async () => {
      setRowError(row, null);
      try {
        const path = (await pickProjectFile()).path;
        if (!path) return;
        const reply = await openProject(path);
        if (reply?.name && reply.name !== row) {
          setRowError(row, `That folder holds "${reply.name}", not "${row}". "${reply.name}" has been added to the list instead.`);
        }
      } catch (e) {
        setRowError(row, `Couldn't locate "${row}". ${errorInfo(e).detail}`);
      }
      await onRefresh();
    });

  const remove = async (row: string) => {
    setRowError(row, null);
    try {
      await removeProject(row);
    } catch {
      setRowError(row, `Couldn't remove "${row}".`);
    }
    await onRefresh();
  };

  return (
    <main className="home" data-screen="home">
      <Room />
      <div className="home-work">
        <header className="home-head">
          <h1 className="wordmark" aria-label="Ruxo">
            ruxo
          </h1>
          <span className="chip">open beta</span>
          <span className="spacer" />
          <nav className="home-actions">
            <button type="button" className="link" onClick={() => tour.resetAndRestart()} {...tourTarget('start.tutorial')}>
              Tutorial
            </button>
            <button type="button" className="link" aria-haspopup="dialog" onClick={() => setDialog('about')}>
              About
            </button>
            <button type="button" className="link" aria-haspopup="dialog" onClick={onShortcuts}>
              Shortcuts
            </button>
            <button type="button" className="link" aria-haspopup="dialog" onClick={onReport} {...tourTarget('start.report')}>
              Report a bug
            </button>
          </nav>
        </header>
        <div className="home-create" {...tourTarget('start.create')}>
          <button type="button" className="primary" aria-haspopup="dialog" onClick={() => setDialog('new')}>
            New project
          </button>
          <button type="button" onClick={() => void openFile()}>
            Open project
          </button>
        </div>
        {listError && (
          <p className="projects-error" role="alert">
            {listError}{' '}
            <button type="button" onClick={() => void onRefresh()}>
              Try again
            </button>
          </p>
        )}
        <RecentList
          projects={projects}
          errors={rowErrors}
          actions={{
            open: openGuarded,
            reveal: (n) => void revealProject(n).catch((e) => setRowError(n, errorText(e, `Couldn't reveal "${n}".`))),
            locate: (n) => void locate(n),
            remove: (n) => void remove(n),
          }}
        />
        <Library />
      </div>
      {dialog === 'new' && (
        <NewProjectDialog
          onClose={() => setDialog(null)}
          guarded={guarded}
          onCreated={(name) => {
            void onRefresh();
            onOpen(name);
          }}
        />
      )}
      {dialog === 'about' && <AboutDialog onClose={() => setDialog(null)} />}
      {converted && (
        <Dialog title="Project converted" onClose={() => setConverted(null)}>
          <p>Converted. project.json is kept as a backup and is no longer updated.</p>
          <div className="modal-actions">
            <button
              type="button"
              className="primary"
              onClick={() => {
                const name = converted;
                setConverted(null);
                openGuarded(name);
              }}
            >
              Open project
            </button>
          </div>
        </Dialog>
      )}
      {guard && <SwitchGuard imports={guard.imports} pausing={pausing} onPause={() => void pauseAndOpen()} onStay={stay} />}
    </main>
  );
}
