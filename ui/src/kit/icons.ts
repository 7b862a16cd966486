// The icons the page draws, each from its own module. The package's index declares all of its
// three thousand icons, each with its pictures, and a type check of any file that reached the
// index read every one of them: the page imports its icons from here instead.
export { ArrowClockwise } from '@phosphor-icons/react/ArrowClockwise';
export { ArrowCounterClockwise } from '@phosphor-icons/react/ArrowCounterClockwise';
export { ArrowDown } from '@phosphor-icons/react/ArrowDown';
export { ArrowLeft } from '@phosphor-icons/react/ArrowLeft';
export { ArrowRight } from '@phosphor-icons/react/ArrowRight';
export { ArrowUp } from '@phosphor-icons/react/ArrowUp';
export { ArrowsOut } from '@phosphor-icons/react/ArrowsOut';
export { CaretDown } from '@phosphor-icons/react/CaretDown';
export { CaretRight } from '@phosphor-icons/react/CaretRight';
export { Check } from '@phosphor-icons/react/Check';
export { DotsThree } from '@phosphor-icons/react/DotsThree';
export { GearSix } from '@phosphor-icons/react/GearSix';
export { Info } from '@phosphor-icons/react/Info';
export { Infinity } from '@phosphor-icons/react/Infinity';
export { Pause } from '@phosphor-icons/react/Pause';
export { Play } from '@phosphor-icons/react/Play';
export { Plus } from '@phosphor-icons/react/Plus';
export { Power } from '@phosphor-icons/react/Power';
export { Star } from '@phosphor-icons/react/Star';
export { Trash } from '@phosphor-icons/react/Trash';
export { Warning } from '@phosphor-icons/react/Warning';
export type { Icon } from '@phosphor-icons/react/lib';
