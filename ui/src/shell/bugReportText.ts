// The bug report's texts: what is sent, what is included, the outcome and the failures.
import { HttpError } from '../api/http';
import { errorText } from '../api/errors';

/** Where users write when a report cannot be sent. */
export const SUPPORT_ADDRESS = 'support@ruxo.app';

/** Which project's document goes with the report. */
export type ReportProjectKind = 'open' | 'recent' | 'failed';
export interface ReportProject {
  name: string;
  kind: ReportProjectKind;
}

export function reportIntro(p: ReportProject | null): string {
  const about = p
    ? ` and the document of ${p.kind === 'open' ? '' : (p.kind === 'recent' ? 'your most recent project' : "the project that didn't open") + ' '}«${p.name}», so`
    : ' so';
  return `Tell us what went wrong. Ruxo attaches its logs${about} we can see what happened. No video, audio or photos are sent.`;
}

const PROJECT_WORDS: Record<ReportProjectKind, string> = {
  open: 'your open project',
  recent: 'your most recent project',
  failed: "the project that didn't open",
};

/** The lines behind "What's included". */
export function reportIncluded(p: ReportProject | null): string[] {
  const lines = [
    "this Mac's Machine ID, so we know who sent it",
    "Ruxo's logs, your macOS version and Ruxo's settings, and recent macOS crash reports that mention Ruxo",
  ];
  if (p) {
    lines.push(
      `the document of ${PROJECT_WORDS[p.kind]} «${p.name}», with its copy records, processing logs, Premiere exports and the technical details of its clips: its name, file and folder paths, camera names and models, recording times, track titles and artists`,
    );
  }
  lines.push(`${p ? 'No other project documents' : 'No project documents'} or card file lists are attached.`);
  lines.push('Logs and paths can show your Mac user name, the names of your other projects, and the names of people, clients and venues.');
  return lines;
}

export function reportSentText(projectName: string | null, documentIncluded: boolean): string {
  if (projectName === null) return "Your description and Ruxo's logs were sent. We'll look into it.";
  if (documentIncluded) return `Your description, Ruxo's logs and the document of «${projectName}» were sent. We'll look into it.`;
  return `Your description and Ruxo's logs were sent. The document of «${projectName}» couldn't be attached. We'll look into it.`;
}

export type ReportFailureCode = 'limit' | 'busy' | 'offline' | 'unconfirmed' | 'rejected' | 'local';

/** A reply without a report id. */
export class UnconfirmedReport extends Error {
  constructor() {
    super('no report id');
    this.name = 'UnconfirmedReport';
  }
}

/** The failure's code: the inner detail's `code`; an error without an HTTP status is "unconfirmed". */
export function reportFailureCode(e: unknown): ReportFailureCode | string | null {
  if (e instanceof UnconfirmedReport || !(e instanceof HttpError)) return 'unconfirmed';
  const d = e.detail as { detail?: { code?: unknown } } | undefined;
  const code = d && typeof d === 'object' ? d.detail?.code : undefined;
  return typeof code === 'string' ? code : null;
}

/**
 * The failure text. `noun` and `retry` are "report" and "Send again" for the bug report,
 * "layout" and "Retry" for the Import screen's card-layout report. The support address is
 * returned in place so the dialog can draw it as a link.
 */
export function reportFailureText(e: unknown, noun = 'report', retry = 'Send again', support = SUPPORT_ADDRESS): string {
  switch (reportFailureCode(e)) {
    case 'limit':
      return `Couldn't save the ${noun}: today's report limit has been reached. Try again tomorrow, or write to ${support}.`;
    case 'busy':
      return `Couldn't save the ${noun}: our server is busy. Wait a few minutes and press ${retry}.`;
    case 'offline':
      return `Couldn't send the ${noun}: Ruxo can't reach our server. Check your internet connection and press ${retry}.`;
    case 'unconfirmed':
      return `Couldn't confirm that the ${noun} arrived. Press ${retry}, or write to ${support}.`;
    case 'rejected':
      return `Couldn't save the ${noun}: our server didn't accept it. Write to ${support} and tell us what happened.`;
    case 'local':
      return `Couldn't send the ${noun}: Ruxo couldn't prepare it on this Mac. Press ${retry}, or write to ${support}.`;
    default:
      return `Couldn't send the ${noun} (${errorText(e, 'unknown error')}). Press ${retry}, or write to ${support}.`;
  }
}
