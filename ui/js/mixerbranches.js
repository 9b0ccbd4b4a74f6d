// A mixer node's branches: level, pan, delay and mute of each input a branch feeds. The
// mixer's type describes only its master level; these ranges are the ones the mixer itself
// clamps to, so a control never offers a value the engine would not keep.

import { el } from './dom.js';
import { parameterControl } from './parameters.js';

const BRANCH_KEY = /^(level|pan|delay|mute)_\d+$/;

export const isMixerBranchKey = (key) => BRANCH_KEY.test(key);

function descriptors(input) {
  return [
    { key: `level_${input}`, name: 'Level', min: -60, max: 12, default: 0, unit: 'dB' },
    { key: `pan_${input}`, name: 'Pan', min: -1, max: 1, default: 0, unit: 'amount' },
    { key: `delay_${input}`, name: 'Delay', min: 0, max: 60, default: 0, unit: 'ms' },
    { key: `mute_${input}`, name: 'Mute', min: 0, max: 1, default: 0, unit: 'toggle' },
  ];
}

// inputs: the mixer input of each branch that reaches it, in order. change(key, value, final)
// as for any parameter control.
export function mixerBranchControls(node, inputs, change) {
  const params = node.params || {};
  const box = el('div', { class: 'mixer-branches', 'data-role': 'mixer-branches' });
  for (const input of [...new Set(inputs)].sort((a, b) => a - b)) {
    const group = el('fieldset', { class: 'params', 'data-input': String(input) },
      el('legend', {}, `Branch ${input + 1}`));
    for (const d of descriptors(input)) {
      const control = parameterControl(d, params, change);
      if (control) group.append(control);
    }
    box.append(group);
  }
  return box;
}
