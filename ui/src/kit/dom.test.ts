import { describe, expect, it } from 'vitest';
import { stackingDecision, stackingLevelOfChain, type StackStyle } from './dom';

const s = (p: Partial<StackStyle>): StackStyle => ({ position: 'static', zIndex: 'auto', ...p });

describe('stacking level', () => {
  it.each([
    ['positioned with a z-index', s({ position: 'absolute', zIndex: '5' }), '', 5],
    ['static with a z-index', s({ zIndex: '5' }), '', undefined],
    ['a flex item with a z-index', s({ zIndex: '7' }), 'flex', 7],
    ['a grid item with a z-index', s({ zIndex: '-2' }), 'inline-grid', -2],
    ['fixed without a z-index', s({ position: 'fixed' }), '', 0],
    ['a transform', s({ transform: 'matrix(1, 0, 0, 1, 0, 0)' }), '', 0],
    ['opacity below 1', s({ opacity: '0.99' }), '', 0],
    ['opacity 1', s({ opacity: '1' }), '', undefined],
    ['isolation', s({ isolation: 'isolate' }), '', 0],
    ['a blend mode', s({ mixBlendMode: 'multiply' }), '', 0],
    ['will-change of a transform', s({ willChange: 'left, transform' }), '', 0],
    ['will-change of scroll position', s({ willChange: 'scroll-position' }), '', undefined],
    ['contain paint', s({ contain: 'paint' }), '', 0],
    ['contain size', s({ contain: 'size' }), '', undefined],
    ['a running opacity animation', s({ animating: ['opacity'] }), '', 0],
    ['relative without a z-index', s({ position: 'relative' }), '', undefined],
  ])('%s', (_, style, parentDisplay, want) => {
    expect(stackingDecision(style, parentDisplay)).toBe(want);
  });

  it('lets the outermost decision win', () => {
    const inner = { style: s({ position: 'absolute', zIndex: '500' }) };
    expect(stackingLevelOfChain([inner, { style: s({}) }])).toBe(500);
    // an inner z-index under an outer transform counts as 0
    expect(stackingLevelOfChain([inner, { style: s({ transform: 'translateX(2px)' }) }, { style: s({}) }])).toBe(0);
    expect(stackingLevelOfChain([inner, { style: s({ transform: 'translateX(2px)' }) }, { style: s({ position: 'fixed', zIndex: '100' }) }])).toBe(100);
    expect(stackingLevelOfChain([])).toBe(0);
  });
});
