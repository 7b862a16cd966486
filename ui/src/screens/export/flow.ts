// The XML export flow: flush the mix when the export takes mixed stems, settle the Premiere
// version, ask the backend, and follow its answer: a stems confirmation, a mix render to wait
// for (polled every 1,500 ms, then the export again), the result or a failure text. One flow
// runs at a time; the screen shows its state.
import { errorText } from '../../api/errors';
import { HttpError } from '../../api/http';
import { Store } from '../../lib/store';
import { asPremiereVersion, type ExportOptions, type PremiereVersion } from './prefs';
import type { ExportResult, ExportSummary, Phase } from './summary';

export type Target = 'premiere' | 'resolve';
export type Confirm = 'keep' | 'replace' | null;

export const MIX_POLL_MS = 1_500;
export const PREMIERE_WAIT_MS = 1_500;
/** Status reads that fail this many times in a row end the wait. */
export const MIX_READ_FAILURES = 20;
export const FALLBACK_PREMIERE: PremiereVersion = 2027;

export const EXPORT_FAILED = 'Export failed.';
export const KEEPS_ASKING = 'Nothing was exported: the export keeps asking to replace the stems your edit uses.';
export const CONFIRM_ASKED = 'Nothing was exported: the backend asked for a confirmation.';
export const STALE_AGAIN = 'The mix keeps coming back stale. Re-render the mix in the Audio tab, then export again.';
export const MIX_CANCELLED = 'Mix render was cancelled. Nothing was exported.';
export const STEMS_PHRASE = 'stems used by a previous export would be replaced';

export const mixFailedText = (error?: string | null) =>
  `Mix render failed${error ? ` (${error})` : ''}. Nothing was exported: check the mix in the Audio tab and export again.`;

/** Device names listed after the stems phrase of an error text ("…replaced: cam A, cam B"). */
export function devicesAfterPhrase(text: string): string[] {
  const i = text.indexOf(STEMS_PHRASE);
  if (i < 0) return [];
  return text
    .slice(i + STEMS_PHRASE.length)
    .replace(/^[\s:—-]+/, '')
    .replace(/\.\s*$/, '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

export type Reply = Record<string, any>;

export interface FlowDeps {
  exportXml(body: Reply): Promise<Reply>;
  mixRenderStatus(jobId: string): Promise<Reply>;
  /** saves the mix documents of this project identity; rejects when they stay unsaved */
  flushMix(identity: Record<string, unknown> | null): Promise<void>;
  /** the backend's default Premiere version once known (null before) */
  premiereDefault(): number | null;
  /** resolves when the default arrives (or fails: null) */
  premiereDefaultArrived(): Promise<number | null>;
  sleep(ms: number): Promise<void>;
  /** a finished export: reload the project document */
  reload(): void;
  /** the mix render an export waits for (null when none) */
  setWaiting(jobId: string | null): void;
  /** the export job now shown as handled */
  handled(jobId: string): void;
}

export interface StemsAsk {
  devices: string[];
  target: Target;
}

export interface FlowState {
  phase: Phase;
  /** the target of the export under way */
  running: Target | null;
  error: string | null;
  stems: StemsAsk | null;
  result: ExportResult | null;
}

export interface RunInput {
  target: Target;
  options: ExportOptions;
  /** null while the summary has not arrived */
  summary: ExportSummary | null;
  /** a project instance is known (the document carries one) */
  instanceKnown: boolean;
  confirm?: Confirm;
}

type Outcome = { kind: 'mix_failed'; status: string; error?: string | null; reason?: string | null; devices?: unknown };

export class ExportFlow extends Store<FlowState> {
  private busy = false;
  private generation = 0;
  private mixEnded = new Map<string, Outcome>();

  constructor(private readonly deps: FlowDeps, phase: Phase = 'ready') {
    super({ phase, running: null, error: null, stems: null, result: null });
  }

  get running(): boolean {
    return this.busy;
  }

  /** The screen goes away or the project changes: a wait under way stops. */
  dispose(): void {
    this.generation++;
    if (this.busy) this.deps.setWaiting(null);
    this.busy = false;
  }

  dismissStems(): void {
    this.set({ stems: null });
  }

  /** Shows a finished export's result (a job seen through the jobs stream). */
  showResult(result: ExportResult): void {
    if (this.busy) return;
    this.set({ phase: 'done', result, error: null });
  }

  /** Shows a failure text of a finished export job. */
  showError(text: string): void {
    if (this.busy) return;
    this.set({ phase: 'ready', error: text, result: null });
  }

  /** Starting a new export: the result shown goes. */
  clearResult(): void {
    this.set({ result: null, phase: this.busy ? this.state.phase : 'ready' });
  }

  /** A "mix.render" job ended (jobs stream): a wait for it ends with the same texts as its status read. */
  mixJobEnded(jobId: string, state: string, error?: string | null, reason?: string | null, devices?: unknown): void {
    if (state === 'failed' || state === 'cancelled') this.mixEnded.set(jobId, { kind: 'mix_failed', status: state, error, reason, devices });
  }

  async run(input: RunInput): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    const gen = ++this.generation;
    const live = () => gen === this.generation;
    this.set({ phase: 'exporting', running: input.target, error: null, stems: null });
    try {
      await this.runSteps(input, live);
    } finally {
      if (live()) {
        this.busy = false;
        this.deps.setWaiting(null);
        this.set({ running: null });
      }
    }
  }

  private fail(text: string): void {
    this.set({ phase: 'ready', error: text });
  }

  private async runSteps(input: RunInput, live: () => boolean): Promise<void> {
    const { target, options, summary } = input;
    if (options.sequenceAudio === 'auto') {
      if (input.instanceKnown && !summary) return this.set({ phase: 'ready' });
      try {
        await this.deps.flushMix(summary?.project_identity ?? null);
      } catch {
        if (live()) this.fail(EXPORT_FAILED);
        return;
      }
      if (!live()) return;
    }
    let version = options.premiereVersion ?? asPremiereVersion(this.deps.premiereDefault());
    if (version === null && target === 'premiere') {
      const arrived = await Promise.race([this.deps.premiereDefaultArrived(), this.deps.sleep(PREMIERE_WAIT_MS).then(() => null)]);
      if (!live()) return;
      version = asPremiereVersion(arrived);
    }
    const body: Reply = {
      sequence_audio: options.sequenceAudio,
      target,
      replace_stems: input.confirm === 'replace',
      keep_delivered: input.confirm === 'keep',
      track_markers: options.trackMarkers,
      drop_markers: options.dropMarkers,
      camera_color: summary?.color_note ? options.cameraColor : true,
      premiere_version: version ?? FALLBACK_PREMIERE,
    };
    if (summary && summary.project_instance != null) {
      body.project_identity = summary.project_identity ?? null;
      body.project_instance = summary.project_instance;
    }
    let staleSeen = false;
    for (;;) {
      let reply: Reply;
      try {
        reply = (await this.deps.exportXml(body)) ?? {};
      } catch (e) {
        if (live()) this.fail(errorText(e, EXPORT_FAILED));
        return;
      }
      if (!live()) return;
      if (reply.status === 'needs_confirm') {
        const stems = reply.reason === 'replace_stems' || String(reply.hint ?? '').includes(STEMS_PHRASE);
        if (stems && (body.keep_delivered || body.replace_stems)) return this.fail(KEEPS_ASKING);
        if (stems) return this.set({ phase: 'ready', stems: { devices: asList(reply.devices), target } });
        return this.fail(typeof reply.hint === 'string' && reply.hint ? reply.hint : CONFIRM_ASKED);
      }
      if (reply.status === 'mix_rendering' && reply.job_id) {
        if (staleSeen) return this.fail(STALE_AGAIN);
        staleSeen = true;
        const jobId = String(reply.job_id);
        this.set({ phase: 'rendering' });
        this.deps.setWaiting(jobId);
        const end = await this.waitForMix(jobId, live);
        if (!live()) return;
        this.deps.setWaiting(null);
        if (end === 'done') {
          this.set({ phase: 'exporting' });
          continue;
        }
        if (end.kind === 'text') return this.fail(end.text);
        return this.set({ phase: 'ready', stems: { devices: end.devices, target } });
      }
      if (reply.job_id) this.deps.handled(String(reply.job_id));
      this.set({ phase: 'done', result: reply as ExportResult, error: null });
      this.deps.reload();
      return;
    }
  }

  private async waitForMix(jobId: string, live: () => boolean): Promise<'done' | { kind: 'text'; text: string } | { kind: 'stems'; devices: string[] }> {
    let failures = 0;
    for (;;) {
      await this.deps.sleep(MIX_POLL_MS);
      if (!live()) return { kind: 'text', text: EXPORT_FAILED };
      const ended = this.mixEnded.get(jobId);
      if (ended) return mixEnd(ended.status, ended.error, ended.reason, ended.devices);
      let r: Reply;
      try {
        r = (await this.deps.mixRenderStatus(jobId)) ?? {};
        failures = 0;
      } catch (e) {
        if (e instanceof HttpError && e.status === 404) return { kind: 'text', text: EXPORT_FAILED };
        if (++failures >= MIX_READ_FAILURES) return { kind: 'text', text: EXPORT_FAILED };
        continue;
      }
      if (!live()) return { kind: 'text', text: EXPORT_FAILED };
      const job = (r.job && typeof r.job === 'object' ? r.job : r) as Reply;
      const status = String(job.status ?? job.state ?? '');
      if (status === 'done') return 'done';
      if (status === 'failed' || status === 'cancelled') return mixEnd(status, job.error, job.reason, job.devices);
    }
  }
}

function asList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((d): d is string => typeof d === 'string') : [];
}

function mixEnd(status: string, error: unknown, reason: unknown, devices: unknown): { kind: 'text'; text: string } | { kind: 'stems'; devices: string[] } {
  const err = typeof error === 'string' ? error : null;
  if (reason === 'replace_stems' || (err?.includes(STEMS_PHRASE) ?? false)) {
    const listed = asList(devices);
    return { kind: 'stems', devices: listed.length ? listed : devicesAfterPhrase(err ?? '') };
  }
  if (status === 'cancelled') return { kind: 'text', text: MIX_CANCELLED };
  return { kind: 'text', text: mixFailedText(err) };
}
