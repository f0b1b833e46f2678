// The leaderboard's places and what changed between two readings of it. No
// DOM here.

// `board` ({ uid, name, points }) highest total first, each with its `place`:
// equal totals share a place and the next total takes the place after all
// of them (1, 1, 3); `tied` when another shares it.
export function ranked(board) {
  const sorted = [...board].sort((a, b) => b.points - a.points);
  const sharing = new Map();
  for (const entry of sorted) sharing.set(entry.points, (sharing.get(entry.points) ?? 0) + 1);
  let place = 0;
  return sorted.map((entry, i) => {
    if (i === 0 || entry.points !== sorted[i - 1].points) place = i + 1;
    return { ...entry, place, tied: sharing.get(entry.points) > 1 };
  });
}

// "place 2 of 3", "place 1 of 3, tied".
export function placeText(entry, count) {
  return `place ${entry.place} of ${count}${entry.tied ? ", tied" : ""}`;
}

// The entries of `after` (from `ranked`) whose total or place differs from
// `before`, or that are new; none when there is no `before` to compare.
export function changes(before, after) {
  if (before === null) return [];
  const earlier = new Map(before.map((entry) => [entry.uid, entry]));
  return after.filter((entry) => {
    const was = earlier.get(entry.uid);
    return !was || was.points !== entry.points || was.place !== entry.place || was.tied !== entry.tied;
  });
}

// What a screen reader hears when the board changes: "You: 11 points, place
// 1 of 2. sam: 5 points, place 2 of 2." `me` is the signed-in uid.
export function changesText(changed, count, me, format) {
  return changed
    .map((entry) => {
      const who = entry.uid === me ? "You" : entry.name;
      return `${who}: ${format.points(entry.points)}, ${placeText(entry, count)}.`;
    })
    .join(" ");
}
