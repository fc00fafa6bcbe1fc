// The brand mark and the tool icons, drawn inline so they take no requests.

const accent = "#5AAA50";
const light = "#6EC463";

// `decorative` where a text beside the mark names the product, so it is read once.
export function BrandMark({ size = 30, decorative = false }: { size?: number; decorative?: boolean }) {
  const named = decorative ? { "aria-hidden": true } : { role: "img", "aria-label": "Brumlet" };
  // A 48-unit drawing: strokes of 3 units are about 6.3% of the side.
  return (
    <svg className="brand-mark" width={size} height={size} viewBox="0 0 48 48" {...named}>
      <rect width="48" height="48" rx="12" fill={accent} />
      <g fill="none" stroke="#FFFFFF" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round">
        <path d="M14 18h20l-2 18a3 3 0 0 1-3 3H19a3 3 0 0 1-3-3z" />
        <path d="M20 18v-3a4 4 0 0 1 8 0v3" />
      </g>
      <path d="M24 23l1.6 3.4L29 28l-3.4 1.6L24 33l-1.6-3.4L19 28l3.4-1.6z" fill="#FFFFFF" />
    </svg>
  );
}

type IconProps = { children: React.ReactNode };

function Icon({ children }: IconProps) {
  return (
    <svg
      className="icon"
      viewBox="0 0 24 24"
      fill="none"
      strokeWidth="1.8"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

const sparkle = (cx: number, cy: number, r: number) =>
  `M${cx} ${cy - r}Q${cx + r * 0.18} ${cy - r * 0.18} ${cx + r} ${cy}Q${cx + r * 0.18} ${cy + r * 0.18} ${cx} ${cy + r}` +
  `Q${cx - r * 0.18} ${cy + r * 0.18} ${cx - r} ${cy}Q${cx - r * 0.18} ${cy - r * 0.18} ${cx} ${cy - r}Z`;

function drawing(view: string) {
  switch (view) {
    case "duplicates":
      return (
        <>
          <rect x="3" y="3" width="12" height="12" rx="2.5" stroke={light} />
          <rect x="9" y="9" width="12" height="12" rx="2.5" stroke={accent} fill="#0b1220" />
        </>
      );
    case "large":
      return (
        <>
          <rect x="3" y="13" width="8" height="8" rx="2" stroke={accent} />
          <rect x="3" y="3" width="18" height="6" rx="2" stroke={accent} />
          <rect x="14" y="11" width="7" height="10" rx="2" stroke={light} />
        </>
      );
    case "apps":
      return (
        <>
          <rect x="3.5" y="3.5" width="7" height="7" rx="1.8" stroke={accent} />
          <rect x="13.5" y="3.5" width="7" height="7" rx="1.8" stroke={light} />
          <rect x="3.5" y="13.5" width="7" height="7" rx="1.8" stroke={light} />
          <path d="M17 13.5v7M13.5 17h7" stroke={accent} strokeLinecap="round" />
        </>
      );
    case "startup":
      return (
        <>
          <path d="M12 3v8" stroke={light} strokeWidth="2" strokeLinecap="round" />
          <path d="M7.05 6.05a8 8 0 1 0 9.9 0" stroke={accent} strokeWidth="2" strokeLinecap="round" />
        </>
      );
    case "account":
      return (
        <>
          <circle cx="12" cy="8" r="3.8" stroke={light} />
          <path d="M4.5 20.5a7.5 7.5 0 0 1 15 0" stroke={accent} strokeLinecap="round" />
        </>
      );
    case "settings":
      return (
        <>
          <circle cx="12" cy="12" r="3.2" stroke={light} />
          <path
            d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"
            stroke={accent}
            strokeLinecap="round"
          />
        </>
      );
    default:
      return (
        <>
          <path d={sparkle(10, 10, 7.5)} fill={accent} />
          <path d={sparkle(18, 18, 3.5)} fill={light} opacity="0.7" />
        </>
      );
  }
}

export function ToolIcon({ view }: { view: string }) {
  return <Icon>{drawing(view)}</Icon>;
}
