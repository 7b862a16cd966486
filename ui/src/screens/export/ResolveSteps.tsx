// What to do in DaVinci Resolve after an export with cuts: the Ruxo Import script's steps when
// the script is in place, else where the timelines, LUTs and markers are.
import type { ExportResult } from './summary';

export const COMPOUND_TEXT = {
  auto_cut:
    'Auto cut comes in as a timeline; Multicam and the cuts come in as compound clips in the Timelines bin: right-click one > Open in Timeline. They all share one Cameras multicam, so a reframe changed there reaches every cut.',
  multicam:
    'Multicam comes in as a timeline; the cuts come in as compound clips in the Timelines bin: right-click one > Open in Timeline. They all share one Cameras multicam, so a reframe changed there reaches every cut.',
} as const;
export const CUT_MARKERS_TEXT =
  "Markers on Multicam and the cuts are in davinci/markers, one .edl each. To see them, right-click the compound clip > Create New Timeline Using Selected Clips, set the new timeline's start to 00:00:00:00 (right-click it > Timelines > Starting Timecode), then right-click it > Timelines > Import > Timeline Markers from EDL.";
export const INPUT_LUT_TEXT = 'Ruxo Import adds each camera\'s LUT as Input LUT on its clips: Auto cut, Multicam and the cuts all get it.';
export const ONE_FILE_TEXT =
  "One file per timeline in the davinci folder: import Auto cut to start from Ruxo's edit, or Multicam to cut it yourself from the start.";
export const LUT_FOLDER_TEXT = "Camera LUTs are in davinci/luts: copy them into Resolve's LUT folder and pick them as Input LUT.";
export const MARKERS_TEXT =
  "Ruxo Import adds the markers automatically. Without it, they are in davinci/markers, one .edl per timeline: in Resolve's Media Pool, right-click the timeline > Timelines > Import > Timeline Markers from EDL.";

const count = (v: unknown) => (typeof v === 'number' ? v : v === true ? 1 : 0);

/** The davinci folder: the output path, or its parent when it names an .xml or .fcpxml file. */
export function davinciFolder(output: string): string {
  return /\.(xml|fcpxml)$/i.test(output) ? output.replace(/\/[^/]*$/, '') || '/' : output;
}

export function ResolveSteps({ result, cameraColor }: { result: ExportResult; cameraColor: boolean }) {
  const script = result.davinci_script;
  const luts = count(result.davinci_luts) > 0 && cameraColor;
  if (script === 'installed' || script === 'updated' || script === 'unchanged') {
    const main = result.davinci_main === 'multicam' ? 'multicam' : 'auto_cut';
    return (
      <div className="resolve-steps">
        <h3>In Resolve</h3>
        <ol>
          <li>Open your project.</li>
          <li>
            Choose <b>Workspace &gt; Scripts &gt; Ruxo Import</b>.
            {script !== 'unchanged' && <span className="hint"> If Ruxo Import isn't listed yet, open the Scripts menu again.</span>}
          </li>
          <li>
            Open this davinci folder: <span className="mono">{davinciFolder(result.output_path ?? '')}</span> Timelines and markers come in automatically.
          </li>
          <li>Wait for the Ruxo Import message before you click in the Media Pool.</li>
        </ol>
        {count(result.davinci_compounds) > 0 && (
          <>
            <p className="hint">{COMPOUND_TEXT[main]}</p>
            {count(result.davinci_cut_markers) > 0 && <p className="hint">{CUT_MARKERS_TEXT}</p>}
            {luts && <p className="hint">{INPUT_LUT_TEXT}</p>}
          </>
        )}
      </div>
    );
  }
  return (
    <div className="resolve-steps">
      <p className="hint">{ONE_FILE_TEXT}</p>
      {luts && <p className="hint">{LUT_FOLDER_TEXT}</p>}
      {count(result.davinci_markers) > 0 && <p className="hint">{MARKERS_TEXT}</p>}
    </div>
  );
}
