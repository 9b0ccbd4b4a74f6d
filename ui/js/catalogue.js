// The engine's effect catalogue as a player reads it: each effect by its name, in groups by
// what it does (in the order a signal meets them), sorted by name within a group; a pedal by
// its own title, else its effect's name, never by its id.

export const catalogue = new Map(); // the entries by every name a node may give its type

const CATEGORIES = [
  ['dynamics', 'Dynamics'], ['drive', 'Drive'], ['amp', 'Amps'], ['cab', 'Cabinets'], ['eq', 'EQ'],
  ['modulation', 'Modulation'], ['pitch', 'Pitch'], ['delay', 'Delay'], ['reverb', 'Reverb'],
  ['synth', 'Synths and MIDI'], ['utility', 'Utilities'],
];

const byName = (a, b) => String(a.name || a.type).localeCompare(String(b.name || b.type), undefined, { sensitivity: 'base' });

// [group label, its entries sorted by name] in signal order; categories the page does not
// know come after, under their own name.
export function groupedEntries(entries) {
  const groups = new Map(CATEGORIES.map(([id, label]) => [id, { label, entries: [] }]));
  for (const entry of entries) {
    const id = typeof entry.category === 'string' && entry.category ? entry.category : 'other';
    if (!groups.has(id)) groups.set(id, { label: id === 'other' ? 'Other' : id[0].toUpperCase() + id.slice(1), entries: [] });
    groups.get(id).entries.push(entry);
  }
  return [...groups.values()].filter((g) => g.entries.length).map((g) => [g.label, g.entries.sort(byName)]);
}

export function pedalName(node) {
  const entry = catalogue.get(node.type);
  return node.title || node.label || (entry && entry.name) || 'Unknown effect';
}
