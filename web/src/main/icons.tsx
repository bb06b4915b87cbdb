// Toolbar icons.

const common = { width: 14, height: 14, viewBox: '0 0 14 14', fill: 'none', stroke: 'currentColor', strokeWidth: 1.4, 'aria-hidden': true } as const;

export const RefreshIcon = () => (
  <svg {...common} className="main-icon-refresh">
    <path d="M12 7a5 5 0 1 1-1.5-3.6" strokeLinecap="round" />
    <path d="M12 1.5V4H9.5" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);
export const MinimizeIcon = () => (
  <svg {...common}>
    <path d="M2 7h10" />
  </svg>
);
export const MaximizeIcon = () => (
  <svg {...common}>
    <rect x="2.5" y="2.5" width="9" height="9" />
  </svg>
);
export const CloseIcon = () => (
  <svg {...common}>
    <path d="M2.5 2.5l9 9M11.5 2.5l-9 9" />
  </svg>
);
