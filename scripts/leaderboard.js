// The scores: "You have N points", the period they are counted over, the
// leaderboard (with what changed told to screen readers) and the chart with
// its table of the same totals.
import * as api from "./api.js";
import { changes, changesText, placeText, ranked } from "./board.js";
import { PointsChart } from "./chart.js";
import { seriesBuckets, seriesTotals } from "./ledger.js";
import { byId, element } from "./view.js";

const DEFAULT_PERIOD = "week";
const PERIOD_WORDS = { week: "this week", month: "this month", all: "of all time" };
// Where each period starts in the service's reply of the household's
// periods, so that the page counts the weeks and months the service counts.
const PERIOD_FROM = { week: "weekFrom", month: "monthFrom" };

export function createScores(page) {
  const { format } = page;
  const chart = new PointsChart(byId("chart"), byId("chart-note"), format);
  const radios = [...document.querySelectorAll('input[name="period"]')];
  const news = byId("leaderboard-news");
  let period = DEFAULT_PERIOD;
  let shownBoard = null;  // the ranked board on screen, to tell what changed

  function renderScore(total, board) {
    const me = board.find((entry) => entry.uid === page.user.uid);
    byId("my-points").textContent = format.number(total);
    byId("my-points-unit").textContent = format.pointsUnit(total);
    const place = me ? placeText(me, board.length) : "";
    let text;
    if (period === "all") text = me ? `All time: ${place}.` : "";
    else text = `${format.points(me?.points ?? 0)} ${PERIOD_WORDS[period]}${me ? `, ${place}` : ""}.`;
    byId("score-week").textContent = text;
    return text;
  }

  function renderBoard(board) {
    const top = Math.max(1, ...board.map((entry) => entry.points));
    byId("leaderboard-list").replaceChildren(
      ...board.map((entry) => {
        const me = entry.uid === page.user.uid;
        const dot = element("span", { className: "rank-dot", attributes: { "aria-hidden": "true" } });
        dot.style.setProperty("--dot", page.colourOf(entry.uid));
        const fill = element("span", { className: "rank-fill" });
        fill.style.setProperty("--share", `${Math.max(0, (entry.points / top) * 100)}%`);
        fill.style.setProperty("--dot", page.colourOf(entry.uid));
        // The spaces between the parts keep them apart when read as one
        // text; a grid does not lay out white space.
        return element(
          "li",
          { className: `rank${me ? " rank-me" : ""}` },
          element(
            "span",
            { className: "rank-place" },
            element("span", { className: "visually-hidden", text: "Place " }),
            format.number(entry.place),
            entry.tied ? element("span", { className: "visually-hidden", text: ", tied:" }) : null,
          ),
          " ",
          dot,
          element("span", { className: "rank-name", text: me ? `${entry.name} (you)` : entry.name }),
          " ",
          element("span", { className: "rank-points", text: format.points(entry.points) }),
          element("span", { className: "rank-bar", attributes: { "aria-hidden": "true" } }, fill),
        );
      }),
    );
    byId("leaderboard-empty").hidden = board.length > 0;
  }

  // The chart's totals as a table, for whoever cannot see the chart.
  function renderTable(totals) {
    const people = totals === null ? [] : [
      ...totals.series.map((person) => ({ name: person.name, points: person.values.at(-1) })),
      ...totals.idle.map((person) => ({ name: person.name, points: 0 })),
    ];
    byId("chart-table-caption").textContent = `Points ${PERIOD_WORDS[period]}, by person`;
    byId("chart-table-body").replaceChildren(
      ...people.map((person) =>
        element("tr", {}, element("th", { text: person.name, attributes: { scope: "row" } }),
          element("td", { text: format.number(person.points) }))),
    );
    const idle = byId("chart-idle");
    idle.hidden = totals === null || totals.idle.length === 0 || totals.series.length === 0;
    if (!idle.hidden) {
      const names = totals.idle.map((person) => person.name).join(", ");
      idle.textContent = `Not drawn, with no points ${PERIOD_WORDS[period]}: ${names}.`;
    }
  }

  // Shows the scores of the chosen period; `chosen` when the person has just
  // picked it, so that it is said how they stand in it.
  async function refresh({ chosen = false } = {}) {
    if (page.user === null) return;
    const uid = page.user.uid;
    const asked = period;
    let filter = {};
    if (period in PERIOD_FROM) {
      const edges = await page.load([() => page.currentPeriods()]);
      if (edges === null || asked !== period) return;
      filter = { from: edges[0][PERIOD_FROM[period]] };
    }
    const now = Date.now();
    const loaded = await page.load([
      () => api.getLeaderboard(filter),
      () => api.getLeaderboard({ uid }),
      () => api.getSeries({ ...filter, most: seriesBuckets(byId("chart").clientWidth) }),
    ]);
    if (loaded === null || asked !== period) return;
    const [rows, mine, periodSeries] = loaded;
    const board = ranked(rows);
    const standing = renderScore(mine[0]?.points ?? 0, board);
    renderBoard(board);
    const said = chosen ? standing : changesText(changes(shownBoard, board), board.length, uid, format);
    if (said !== "") news.textContent = said;
    shownBoard = board;
    const totals = seriesTotals(periodSeries, page.users, now);
    renderTable(totals);
    await chart.show(totals, page.colourOf);
  }

  function reset() {
    period = DEFAULT_PERIOD;
    for (const radio of radios) radio.checked = radio.value === DEFAULT_PERIOD;
    shownBoard = null;
    news.textContent = "";
    byId("my-points").textContent = "…";
    byId("my-points-unit").textContent = format.pointsUnit(0);
    byId("score-week").textContent = "";
    byId("leaderboard-list").replaceChildren();
    byId("leaderboard-empty").hidden = true;
    byId("chart-table-body").replaceChildren();
    byId("chart-idle").hidden = true;
    chart.clear();
  }

  for (const radio of radios) {
    radio.addEventListener("change", () => {
      if (!radio.checked) return;
      period = radio.value;
      refresh({ chosen: true });
    });
  }
  return { refresh, reset };
}
