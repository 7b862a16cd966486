// Finished audio conform jobs are counted and summed up in one toast once none is left.
import type { Toast } from './toastTexts';
import { countText } from '../lib/format';


export class ConformCounter {
  private done = 0;
  private failed = 0;
  private project: string | null = null;
  private seq = 0;

  finished(state: string, project: string | null): void {
    if (state === 'done') this.done++;
    else if (state === 'failed') this.failed++;
    else return;
    this.project = project;
  }

  /** The summary once the store holds no conform job any more, else null. */
  summary(conformJobsLeft: number): Toast | null {
    if (conformJobsLeft > 0 || this.done + this.failed === 0) return null;
    const n = this.done;
    const k = this.failed;
    let text = n > 0 ? `Audio conformed · ${countText(n, 'clip', 'clips')}` : 'Audio conform finished';
    if (k > 0) text += ` · ${k} failed`;
    const tone = n === 0 && k > 0 ? 'error' : 'ok';
    const project = this.project;
    this.reset();
    return { id: `conform:${++this.seq}`, kind: 'conform.audio', tone, text, error: null, tab: 'Audio', project, action: null, sticky: tone === 'error' };
  }

  reset(): void {
    this.done = 0;
    this.failed = 0;
    this.project = null;
  }
}
