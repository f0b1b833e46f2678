// The chart of each person's running total, drawn with uPlot when its files
// are there. Without them the page still works and says so in the chart's place.

let plotLibrary = null;

async function library() {
  if (plotLibrary === null) {
    plotLibrary = import("/scripts/vendor/uPlot.esm.js").then((module) => module.default);
  }
  return plotLibrary;
}

const PALETTE_SIZE = 8;

const whenFormat = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

function cssValue(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// The colour of the person at `position`, the same in the chart and the leaderboard.
export function seriesColour(position) {
  return cssValue(`--series-${(position % PALETTE_SIZE) + 1}`);
}

function integerTicks(_plot, ticks) {
  return ticks.map((tick) => (Number.isInteger(tick) ? String(tick) : ""));
}

function options(plotLib, data, width, colourOf) {
  const text = cssValue("--muted");
  const grid = cssValue("--grid");
  const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
  return {
    width,
    height: Math.max(200, Math.min(320, Math.round(width * 0.55))),
    scales: { x: { time: true }, y: { range: (_u, min, max) => [Math.min(0, min), Math.max(max, 5)] } },
    series: [
      { label: "When", value: (_u, v) => (v === null || v === undefined ? "" : whenFormat.format(new Date(v * 1000))) },
      ...data.series.map((person) => ({
        label: person.name,
        stroke: colourOf(person.uid),
        width: 2.5,
        paths: plotLib.paths.stepped({ align: 1 }),
        points: { show: false },
        value: (_u, v) => (v === null || v === undefined ? "–" : String(v)),
      })),
    ],
    axes: [axis, { ...axis, values: integerTicks, incrs: [1, 2, 5, 10, 20, 25, 50, 100, 250, 500, 1000, 5000] }],
    cursor: { drag: { x: false, y: false }, points: { size: 7 } },
    legend: { live: true },
  };
}

// Draws into `container` and keeps it drawn as the container's width and the
// colour scheme change. `data` is what ledger.runningTotals gives.
export class PointsChart {
  constructor(container) {
    this.container = container;
    this.plot = null;
    this.data = null;
    this.colourOf = () => seriesColour(0);
    this.resizeObserver = new ResizeObserver(() => this.fit());
    this.resizeObserver.observe(container);
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.redraw());
  }

  async show(data, colourOf) {
    this.data = data;
    this.colourOf = colourOf;
    await this.redraw();
  }

  clear() {
    this.plot?.destroy();
    this.plot = null;
    this.container.replaceChildren();
  }

  note(text) {
    this.clear();
    const p = document.createElement("p");
    p.className = "chart-note";
    p.textContent = text;
    this.container.append(p);
  }

  async redraw() {
    if (this.data === null) {
      this.note("No points in this period yet.");
      return;
    }
    let plotLib;
    try {
      plotLib = await library();
    } catch {
      this.note("The chart cannot be shown: its library is missing on the server.");
      return;
    }
    this.clear();
    const width = Math.max(240, Math.floor(this.container.clientWidth));
    const data = [this.data.x, ...this.data.series.map((s) => s.values)];
    this.plot = new plotLib(options(plotLib, this.data, width, this.colourOf), data, this.container);
    this.width = width;
  }

  fit() {
    if (!this.plot) return;
    const width = Math.max(240, Math.floor(this.container.clientWidth));
    if (width === this.width) return;
    this.width = width;
    this.plot.setSize({ width, height: Math.max(200, Math.min(320, Math.round(width * 0.55))) });
  }
}
