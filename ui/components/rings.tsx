// The Disk Cleaner's category ring and the launchers' progress ring.
import { categoryColour, formatSize } from "./format";

export interface RingCategory {
  id: string;
  name: string;
  totalBytes: number;
}

export interface RingSegment {
  id: string;
  colour: string;
  length: number;
  dashArray: string;
  dashOffset: number;
  title: string;
}

export interface RingGeometry {
  radius: number;
  circumference: number;
  gap: number;
  segments: RingSegment[];
}

export function ringGeometry(categories: RingCategory[], size: number): RingGeometry {
  const radius = (size - 16) / 2 - 2;
  const circumference = 2 * Math.PI * radius;
  const total = categories.reduce((sum, item) => sum + item.totalBytes, 0);
  const gap = categories.filter((item) => item.totalBytes > 0).length > 1 ? 3 : 0;
  const segments: RingSegment[] = [];
  let offset = 0;
  categories.forEach((item, position) => {
    // An empty category draws nothing but keeps its colour slot.
    if (total === 0 || item.totalBytes === 0) return;
    const share = item.totalBytes / total;
    const length = Math.max(share * circumference - gap, 1.5);
    segments.push({
      id: item.id,
      colour: categoryColour(position),
      length,
      dashArray: `${length} ${circumference - length}`,
      dashOffset: -offset,
      title: `${item.name}: ${formatSize(item.totalBytes)}`,
    });
    offset += share * circumference;
  });
  return { radius, circumference, gap, segments };
}

interface RingChartProps {
  categories: RingCategory[];
  centerTitle: string;
  centerSub?: string;
  size?: number;
}

export function RingChart({ categories, centerTitle, centerSub, size = 210 }: RingChartProps) {
  const { radius, segments } = ringGeometry(categories, size);
  const centre = size / 2;
  return (
    <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} role="img" aria-label={`Breakdown: ${centerTitle}`}>
      <circle cx={centre} cy={centre} r={radius} fill="none" stroke="#1e2b47" strokeWidth={16} />
      {segments.map((segment) => (
        <circle
          key={segment.id}
          cx={centre}
          cy={centre}
          r={radius}
          fill="none"
          stroke={segment.colour}
          strokeWidth={16}
          strokeLinecap="butt"
          strokeDasharray={segment.dashArray}
          strokeDashoffset={segment.dashOffset}
          transform={`rotate(-90 ${centre} ${centre})`}
        >
          <title>{segment.title}</title>
        </circle>
      ))}
      <text
        x={centre}
        y={size * (centerSub !== undefined ? 0.47 : 0.5)}
        textAnchor="middle"
        dominantBaseline="middle"
        fontWeight={700}
        fill="#e5e7eb"
        fontSize={size / 8.5}
      >
        {centerTitle}
      </text>
      {centerSub !== undefined && (
        <text x={centre} y={size * 0.59} textAnchor="middle" dominantBaseline="middle" fill="#a8b0bf" fontSize={12}>
          {centerSub}
        </text>
      )}
    </svg>
  );
}

export interface ProgressArc {
  radius: number;
  circumference: number;
  length: number;
  spinning: boolean;
}

export function progressArc(percent: number | undefined, size: number): ProgressArc {
  const radius = (size - 5) / 2;
  const circumference = 2 * Math.PI * radius;
  if (percent === undefined) return { radius, circumference, length: circumference / 4, spinning: true };
  const clamped = Math.min(100, Math.max(0, percent));
  return { radius, circumference, length: (clamped / 100) * circumference, spinning: false };
}

export function ProgressRing({ percent, size = 150 }: { percent?: number; size?: number }) {
  const { radius, circumference, length, spinning } = progressArc(percent, size);
  const centre = size / 2;
  return (
    <svg className="orb-ring" width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
      <circle cx={centre} cy={centre} r={radius} fill="none" stroke="#1e2b47" strokeWidth={5} />
      <g className={spinning ? "orb-ring-spin" : undefined}>
        <circle
          cx={centre}
          cy={centre}
          r={radius}
          fill="none"
          stroke="#5AAA50"
          strokeWidth={5}
          strokeLinecap="round"
          strokeDasharray={`${length} ${circumference}`}
          transform={`rotate(-90 ${centre} ${centre})`}
        />
      </g>
    </svg>
  );
}
