// Where the live view draws each of the board's samples on the page's time
// axis. The board stamps its state with its own clock (t: seconds since it
// booted, to the millisecond, taken as it read the ADC); the page's clock
// runs beside it at an offset the page cannot know, only bound: no sample
// arrives before it was taken, so arrival - t is never below the true
// offset, and the least of it seen is the nearest the page gets. A sample
// placed with it is never drawn after its arrival, and one held up on its
// way is drawn back where it was taken. The two clocks drift apart, though,
// a cheap board's by up to a millisecond a second: a bound seen a day ago
// may be a minute off now. So each bound, as it ages, is let grow by the
// most the offset can have moved since, and a prompter sample takes its
// place.

// How far the offset may move for each ms of the board's clock, in
// millionths: twice the 1000 that a board's clock is ever off by, so that
// one as slow as that, which counts fewer ms than the page, is covered too.
export const DRIFT_PPM = 2000;

// CLOCK is what the samples before told of the board's clock: null before
// the first, or { offset, last }, the bound on the page's time less the
// board's at the board's time of the last sample drawn, and that time
// (both ms). T is the state's t, ARRIVAL the page's time it came at (ms),
// LATEST_MS how late an event can come from a board that is still
// answering. Returns { clock, at, anew }: the clock after this sample;
// where it is drawn (ms on the page's clock), or null where it is not; and
// whether the clock starts anew with it, so that what was placed on the
// one before stays where it is rather than move with the new offset.
export function placeSample(clock, t, arrival, latestMs) {
  // A board program that stamps nothing: drawn as it comes.
  if (typeof t !== 'number' || !Number.isFinite(t)) return { clock: null, at: arrival, anew: clock !== null };
  const board = t * 1000;
  const seen = arrival - board;
  const drift = clock === null ? 0 : Math.abs(board - clock.last) * DRIFT_PPM / 1e6;
  // Later than any event can be, by the clock so far: the board booted
  // again, and its clock went back or lost the time it was down.
  if (clock === null || seen > clock.offset + drift + latestMs) {
    return { clock: { offset: seen, last: board }, at: arrival, anew: true };
  }
  // Drawn already, or older than what is drawn: never shown as the news,
  // but its bound still counts, grown to the last one's time.
  if (board <= clock.last) return { clock: { offset: Math.min(clock.offset, seen + drift), last: clock.last }, at: null, anew: false };
  const offset = Math.min(clock.offset + drift, seen);
  // Rounding must not put it after its arrival either.
  return { clock: { offset, last: board }, at: Math.min(board + offset, arrival), anew: false };
}
