// A small coloured label.

import type { ReactNode } from 'react';

export type TagColor = 'default' | 'green' | 'red' | 'blue' | 'orange' | 'cyan';

export function Tag({ color = 'default', children }: { color?: TagColor; children: ReactNode }) {
  return <span className={`nv-tag nv-tag-${color}`}>{children}</span>;
}
