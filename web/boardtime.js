// Where the live view draws each of the board's samples on the page's time
// axis. The board stamps its state with its own clock (t: seconds since it
// booted, to the millisecond, taken as it read the ADC); the page's clock
// runs beside it at an offset the page cannot know, only bound: no sample
// arrives before it was taken, so arrival - t is never below the true
// offset, and the least of it seen so far is the nearest the page gets. A
// sample placed with it is never drawn after its arrival, and one held up
// on its way is drawn back where it was taken.

// CLOCK is what the samples before told of the board's clock: null before
// the first, or { offset, last }, the page's time less the board's and the
// board's time of the last sample drawn (both ms). T is the state's t,
// ARRIVAL the page's time it came at (ms), LATEST_MS how late an event can
// come from a board that is still answering. Returns { clock, at, anew }:
// the clock after this sample; where it is drawn (ms on the page's clock),
// or null where it is not; and whether the clock starts anew with it, so
// that what was placed on the one before stays where it is rather than
// move with the new offset.
export function placeSample(clock, t, arrival, latestMs) {
  // A board program that stamps nothing: drawn as it comes.
  if (typeof t !== 'number' || !Number.isFinite(t)) return { clock: null, at: arrival, anew: clock !== null };
  const board = t * 1000;
  // Later than any event can be, by the clock so far: the board booted
  // again, and its clock went back or lost the time it was down.
  if (clock === null || arrival - board > clock.offset + latestMs) {
    return { clock: { offset: arrival - board, last: board }, at: arrival, anew: true };
  }
  const offset = Math.min(clock.offset, arrival - board);
  // Drawn already, or older than what is drawn: never shown as the news.
  if (board <= clock.last) return { clock: { offset, last: clock.last }, at: null, anew: false };
  return { clock: { offset, last: board }, at: board + offset, anew: false };
}
