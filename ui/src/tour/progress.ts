// The tour's progress in local storage: {seen: [ids]} under "quarn.tour.v1".
export const PROGRESS_KEY = 'quarn.tour.v1';

/** The seen ids of a stored value; anything unreadable is an empty list. */
export function parseProgress(raw: string | null): string[] {
  try {
    const v = JSON.parse(raw ?? '');
    return Array.isArray(v?.seen) && v.seen.every((x: unknown) => typeof x === 'string') ? v.seen : [];
  } catch {
    return [];
  }
}

export function loadProgress(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): string[] {
  try {
    return parseProgress(storage?.getItem(PROGRESS_KEY) ?? null);
  } catch {
    return [];
  }
}

/** Saves the progress; a full or disabled storage leaves the tour working. */
export function saveProgress(seen: readonly string[], storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PROGRESS_KEY, JSON.stringify({ seen }));
  } catch {
    // the progress lives on in the page
  }
}
