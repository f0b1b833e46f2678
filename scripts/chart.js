// The chart of each person's running total, drawn with uPlot when its files
// are there. Without them the page still works and says so in the note.
// Every word and number on it comes from the page's locale format.

let plotLibrary = null;

async function library() {
  if (plotLibrary === null) {
    plotLibrary = import("/scripts/vendor/uPlot.esm.js").then((module) => module.default);
  }
  return plotLibrary;
}

function cssValue(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// The palette is the CSS variables --series-1, --series-2, ...: as many
// colours as the style sheet defines, counted once.
let paletteSize = 0;

// The colour of the person at `position`, the same in the chart and the leaderboard.
export function seriesColour(position) {
  if (paletteSize === 0) {
    while (cssValue(`--series-${paletteSize + 1}`) !== "") paletteSize += 1;
  }
  return cssValue(`--series-${(position % Math.max(1, paletteSize)) + 1}`);
}

const MIN_WIDTH = 240;

// The plot's size for a container `containerWidth` pixels wide.
function plotSize(containerWidth) {
  const width = Math.max(MIN_WIDTH, Math.floor(containerWidth));
  return { width, height: Math.max(200, Math.min(320, Math.round(width * 0.55))) };
}

function options(plotLib, data, size, colourOf, format) {
  const text = cssValue("--muted");
  const grid = cssValue("--grid");
  const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
  const last = data.x.length - 1;
  // Away from the plot the legend shows where each line ends, so that it
  // keeps its words (and its size) when the pointer comes and goes.
  const at = (values, index) => values[index === null || index === undefined ? last : index];
  return {
    ...size,
    scales: { x: { time: true }, y: { range: (_u, min, max) => [Math.min(0, min), Math.max(max, 5)] } },
    series: [
      { label: "When", value: (_u, _v, _s, index) => format.moment(at(data.x, index)) },
      ...data.series.map((person) => ({
        label: person.name,
        stroke: colourOf(person.uid),
        width: 2.5,
        paths: plotLib.paths.stepped({ align: 1 }),
        points: { show: false },
        value: (_u, _v, _s, index) => format.number(at(person.values, index)),
      })),
    ],
    axes: [
      { ...axis, space: 64, values: (_u, splits, _axis, _space, step) => format.axisTimes(splits, step) },
      {
        ...axis,
        values: (_u, ticks) => ticks.map((tick) => (Number.isInteger(tick) ? format.number(tick) : "")),
        size: (_u, labels) => 18 + 8 * Math.max(2, ...(labels ?? []).map((label) => label.length)),
        incrs: [1, 2, 5, 10, 20, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000],
      },
    ],
    cursor: { drag: { x: false, y: false }, points: { size: 7 } },
    legend: { live: true },
  };
}

// The widest value the legend will show, in characters, so that the
// style sheet can keep that much room for it.
function widestValue(data, format) {
  const texts = [format.moment(data.x[0]), format.moment(data.x[data.x.length - 1])];
  for (const person of data.series) texts.push(...person.values.map(format.number));
  return Math.max(...texts.map((text) => text.length));
}

// Draws into `container` and keeps it drawn as the container's width and the
// colour scheme change. `data` is what ledger.seriesTotals gives (null for
// no completions); a chart with nobody to draw shows `note` instead.
export class PointsChart {
  constructor(container, note, format) {
    this.container = container;
    this.noteElement = note;
    this.format = format;
    this.plot = null;
    this.width = 0;         // of the plot drawn
    this.data = undefined;  // nothing to show, not even a note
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
    this.data = undefined;
    this.removePlot();
    this.note("");
  }

  removePlot() {
    this.plot?.destroy();
    this.plot = null;
    this.container.replaceChildren();
  }

  note(text) {
    this.noteElement.textContent = text;
    this.noteElement.hidden = text === "";
  }

  async redraw() {
    const drawable = (data) => Boolean(data?.series.length);
    if (!drawable(this.data)) {
      this.removePlot();
      this.note(this.data === undefined ? "" : "No points in this period yet.");
      return;
    }
    let plotLib;
    try {
      plotLib = await library();
    } catch {
      this.removePlot();
      this.note("The chart cannot be shown: its library is missing on the server.");
      return;
    }
    // Cleared or replaced by nothing while the library loaded.
    if (!drawable(this.data)) return;
    this.removePlot();
    this.note("");
    const size = plotSize(this.container.clientWidth);
    const data = [this.data.x, ...this.data.series.map((s) => s.values)];
    this.container.style.setProperty("--legend-value", `${widestValue(this.data, this.format)}ch`);
    this.plot = new plotLib(options(plotLib, this.data, size, this.colourOf, this.format), data, this.container);
    this.width = size.width;
  }

  fit() {
    if (!this.plot) return;
    const size = plotSize(this.container.clientWidth);
    if (size.width === this.width) return;
    this.width = size.width;
    this.plot.setSize(size);
  }
}
