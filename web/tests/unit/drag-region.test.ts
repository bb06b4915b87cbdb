import { describe, expect, it } from 'vitest';
import { installDragRegions } from '../../src/drag-region';

// A pressed element: inside a title bar, or a button inside one.
function element(inDragRegion: boolean, interactive: boolean) {
  return {
    closest: (selector: string) => {
      if (selector === '[data-drag-region]') return inDragRegion ? {} : null;
      return interactive ? {} : null;
    },
  };
}

function titleBar() {
  let onDown: ((e: unknown) => void) | undefined;
  const doc = {
    addEventListener: (_type: string, fn: (e: unknown) => void) => void (onDown = fn),
    removeEventListener: () => undefined,
  };
  const calls: string[] = [];
  const win = {
    startDragging: async () => void calls.push('drag'),
    toggleMaximize: async () => void calls.push('toggle maximize'),
  };
  installDragRegions({ currentWindow: () => win } as never, doc as never);
  const press = (detail: number, target = element(true, false), button = 0) =>
    onDown!({ button, detail, target, preventDefault: () => undefined });
  return { press, calls };
}

describe('drag regions', () => {
  it.each([
    [1, ['drag']],
    [2, ['toggle maximize']],
    [3, ['drag']],
    [4, ['toggle maximize']],
  ])('press number %i of a series on a title bar gives %j', (detail, expected) => {
    const bar = titleBar();
    bar.press(detail);
    expect(bar.calls).toEqual(expected);
  });

  it('leaves buttons, other areas and other mouse buttons to the page', () => {
    const bar = titleBar();
    bar.press(2, element(true, true));
    bar.press(1, element(false, false));
    bar.press(2, element(true, false), 2);
    expect(bar.calls).toEqual([]);
  });
});
