// How the page is laid out for this guitarist: its zoom (kept with the page's UI settings,
// so each plug-in instance keeps its own), the view in use and which panels are folded away
// (kept with the view state, which travels in the host's saved state). All come back with
// the state.

import { on, send } from './messages.js';
import { $, el } from './dom.js';

const ZOOMS = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

function applyZoom(zoom) {
  const z = ZOOMS.includes(zoom) ? zoom : 1;
  document.documentElement.style.zoom = z === 1 ? '' : String(z);
  $('ui-zoom').value = String(z);
}

// A panel by its heading's own words ("Mixer"), without its fold button or counts.
function panelName(panel) {
  const title = panel.querySelector(':scope > h2');
  if (!title) return 'this panel';
  const words = [...title.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
  return words || 'this panel';
}

function setFolded(panel, folded) {
  panel.classList.toggle('folded', folded);
  const button = panel.querySelector(':scope > h2 > button[data-control="fold"]');
  if (button) {
    button.setAttribute('aria-expanded', folded ? 'false' : 'true');
    button.textContent = folded ? '▸' : '▾';
    button.title = folded ? 'Show this panel' : 'Fold this panel away';
    button.setAttribute('aria-label', `${folded ? 'Show' : 'Fold away'} ${panelName(panel)}`);
  }
}

// The views of the navigation bar; each panel names its own in data-view. A panel that names
// none (or one not listed) shows in Setup, so nothing added to the page is out of reach.
export const VIEWS = ['rig', 'presets', 'library', 'mixer', 'tools', 'setup'];
const FALLBACK_VIEW = 'setup';
let shownView = '';
// The stored view is taken from the first state only: afterwards the page holds it, and a
// state sent before a tab's change reached the native side would switch back.
let viewRestored = false;

export function viewOf(panel) {
  const named = panel.getAttribute('data-view');
  return VIEWS.includes(named) ? named : FALLBACK_VIEW;
}

export function showView(view, { store = true } = {}) {
  const next = VIEWS.includes(view) ? view : 'rig';
  for (const panel of document.querySelectorAll('main > section.panel')) panel.classList.toggle('off-view', viewOf(panel) !== next);
  for (const tab of document.querySelectorAll('#view-tabs [role="tab"]')) {
    const selected = tab.dataset.view === next;
    tab.setAttribute('aria-selected', String(selected));
    tab.tabIndex = selected ? 0 : -1;
    if (selected) $('views-main').setAttribute('aria-labelledby', tab.id);
  }
  document.body.dataset.view = next;
  if (store && next !== shownView) send({ type: 'uiViewStateChanged', patch: { view: next } });
  shownView = next;
}

function initTabs() {
  const tabs = () => [...document.querySelectorAll('#view-tabs [role="tab"]')];
  for (const tab of tabs()) {
    tab.addEventListener('click', () => {
      viewRestored = true;
      showView(tab.dataset.view);
    });
  }
  // Arrows, Home and End move between the tabs, as a tab list does.
  $('view-tabs').addEventListener('keydown', (e) => {
    const list = tabs();
    const at = list.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: list.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const tab = list[(to + list.length) % list.length];
    tab.focus();
    tab.click();
  });
  showView('rig', { store: false });
}

export function initView() {
  initTabs();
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
    const button = el('button', { type: 'button', class: 'fold', 'data-control': 'fold', 'aria-expanded': 'true',
      title: 'Fold this panel away', 'aria-label': `Fold away ${panelName(panel)}` }, '▾');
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
    if (!viewRestored) {
      viewRestored = true;
      if (typeof view.view === 'string' && VIEWS.includes(view.view)) showView(view.view, { store: false });
    }
    const folded = view.foldedPanels && typeof view.foldedPanels === 'object' ? view.foldedPanels : {};
    for (const panel of document.querySelectorAll('main > section.panel')) setFolded(panel, folded[panel.id] === true);
  });
}
