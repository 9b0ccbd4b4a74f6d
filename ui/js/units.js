// A value typed with its unit, read in the unit of the field it is typed into: "0.5 s" in a
// field of milliseconds is 500, "2 kHz" in one of hertz 2000. A unit the field cannot take is
// refused with the units it does take, never read as some other number.

// Each family: the words a player types for each unit, with the unit's size, and how the
// family is named when a typed unit is refused.
const FAMILIES = [
  { name: 'ms or s', units: [[['ms', 'msec', 'millisecond', 'milliseconds'], 0.001], [['s', 'sec', 'secs', 'second', 'seconds'], 1]] },
  { name: 'Hz or kHz', units: [[['hz'], 1], [['khz', 'k'], 1000]] },
  { name: 'dB', units: [[['db', 'dbfs'], 1]] },
  { name: '%', units: [[['%', 'percent', 'pct'], 1]] },
  { name: 'semitones or cents', units: [[['st', 'semi', 'semitone', 'semitones'], 1], [['ct', 'cent', 'cents'], 0.01]] },
  { name: 'BPM', units: [[['bpm'], 1]] },
  { name: 'degrees', units: [[['deg', 'degree', 'degrees', '°'], 1]] },
  { name: '×', units: [[['x', '×', 'ratio', ':1'], 1]] },
];

// Fields whose values carry no unit: a typed unit is refused.
const PLAIN = new Set(['', 'amount', 'toggle', 'enum']);

const NUMBER = /^([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?)\s*(.*)$/i;

function findUnit(word) {
  for (const family of FAMILIES) {
    for (const [words, size] of family.units) if (words.includes(word)) return { family, size };
  }
  return null;
}

// The typed text as a value in `unit` (the field's unit as the catalogue names it):
// { value } or { error } with the words that say why. With `fraction`, the field is a plain
// amount from 0 to 1 (a mix, a feedback, a drive), which also takes a percentage: "50 %"
// is 0.5.
export function readTyped(text, unit, { fraction = false } = {}) {
  const typed = String(text ?? '').trim();
  const normal = typed.replace(/[\u2212\u2013]/g, '-').replace(',', '.');
  const m = NUMBER.exec(normal);
  if (!m) return { error: typed ? `“${typed}” is not a number` : 'Type a number' };
  const number = Number(m[1]);
  if (!Number.isFinite(number)) return { error: `“${typed}” is not a number` };
  const suffix = m[2].trim().toLowerCase();
  if (!suffix) return { value: number };
  const own = String(unit ?? '').trim();
  const ownKey = own.toLowerCase();
  if (fraction && PLAIN.has(ownKey) && findUnit(suffix)?.family.name === '%') return { value: number / 100 };
  if (PLAIN.has(ownKey)) return { error: `This control takes a plain number, not ${m[2].trim()}` };
  const field = findUnit(ownKey);
  const given = findUnit(suffix);
  if (!field) {
    // A unit this page has no family for takes only itself.
    if (suffix === ownKey) return { value: number };
    return { error: `This control takes ${own}, not ${m[2].trim()}` };
  }
  if (!given || given.family !== field.family) return { error: `This control takes ${field.family.name}, not ${m[2].trim()}` };
  return { value: number * given.size / field.size };
}

// A value held within [min, max]: { value } as it was, or the end it lay past with limited
// 'low' or 'high', so the control can say it was held there rather than move silently.
export function limitTyped(value, min, max) {
  if (value > max) return { value: max, limited: 'high' };
  if (value < min) return { value: min, limited: 'low' };
  return { value };
}

// The words for the two ends of a control in the unit it shows: a time's are its shortest
// and longest, any other's its lowest and highest.
export function endWords(unit) {
  return findUnit(String(unit ?? '').trim().toLowerCase())?.family.name === 'ms or s' ? ['shortest', 'longest'] : ['lowest', 'highest'];
}
