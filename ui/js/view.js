// How the page is laid out for this guitarist: its zoom (kept with the page's UI settings,
// so each plug-in instance keeps its own) and which panels are folded away (kept with the
// view state, which travels in the host's saved state). Both come back with the state.

import { on, send } from './messages.js';
import { $, el } from './dom.js';

const ZOOMS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

function applyZoom(zoom) {
  const z = ZOOMS.includes(zoom) ? zoom : 1;
  document.documentElement.style.zoom = z === 1 ? '' : String(z);
  $('ui-zoom').value = String(z);
}

function setFolded(panel, folded) {
  panel.classList.toggle('folded', folded);
  const button = panel.querySelector(':scope > h2 > button[data-control="fold"]');
  if (button) {
    button.setAttribute('aria-expanded', folded ? 'false' : 'true');
    button.textContent = folded ? '▸' : '▾';
    button.title = folded ? 'Show this panel' : 'Fold this panel away';
  }
}

export function initView() {
  const zoom = $('ui-zoom');
  for (const z of ZOOMS) zoom.append(el('option', { value: String(z) }, `${Math.round(z * 100)} %`));
  zoom.value = '1';
  zoom.addEventListener('change', () => {
    const z = Number(zoom.value);
    applyZoom(z);
    send({ type: 'uiSettingsChanged', patch: { zoom: z } });
  });
  for (const panel of document.querySelectorAll('main > section.panel')) {
    const title = panel.querySelector(':scope > h2');
    if (!title || !panel.id) continue;
    const button = el('button', { type: 'button', class: 'fold', 'data-control': 'fold', 'aria-expanded': 'true' }, '▾');
    button.addEventListener('click', () => {
      const folded = !panel.classList.contains('folded');
      setFolded(panel, folded);
      // A null member leaves the stored view state.
      send({ type: 'uiViewStateChanged', patch: { foldedPanels: { [panel.id]: folded ? true : null } } });
    });
    title.prepend(button);
  }
  on('state', (state) => {
    const settings = state.uiSettings;
    if (settings && typeof settings === 'object' && typeof settings.zoom === 'number') applyZoom(settings.zoom);
    const view = state.uiViewState;
    if (!view || typeof view !== 'object') return;
    const folded = view.foldedPanels && typeof view.foldedPanels === 'object' ? view.foldedPanels : {};
    for (const panel of document.querySelectorAll('main > section.panel')) setFolded(panel, folded[panel.id] === true);
  });
}
