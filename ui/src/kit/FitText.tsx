// A text that shares its line with others and gives way when the line is short: a camera's
// name beside its "On air", a source's beside its "DJ feed" tag, a channel's between its
// buttons. The style sheet's `.fit-text` rule cuts it and keeps whatever sits beside it whole;
// a canvas draws such a text through `drawFitText` (textFit.ts).

/**
 * `text` on one line that gives way where its line is short: cut at its logical end with an
 * ellipsis, in the text's own direction, so that a right-to-left name keeps its beginning. The
 * elements beside it in a flex row keep their whole size: a state marker or a tag is never cut.
 * Its tooltip holds the whole text, unless `title` says another (null: none, the row has one).
 */
export function FitText({ text, className, title = text }: { text: string; className?: string; title?: string | null }) {
  return (
    <span className={className ? `fit-text ${className}` : 'fit-text'} dir="auto" title={title ?? undefined}>
      {text}
    </span>
  );
}
