// A card whose table is wider than the screen (many columns on a phone)
// scrolls inside itself; a keyboard reaches that scrolling only when the
// box can take the focus, and a box of an empty list or of plain text has
// nothing else that could. Which boxes overflow changes with every drawing
// and every turn of the phone, so they are looked at after each change of
// the content, once per frame, rather than marked by each view.
const BOXES = '.qv-card, .qv-list, .qv-chart-drawing, .qv-log, .qv-log-text';

function mark(root) {
  for (const box of root.querySelectorAll(BOXES)) {
    const overflows = box.scrollWidth > box.clientWidth + 1
      || (box.scrollHeight > box.clientHeight + 1 && getComputedStyle(box).overflowY !== 'visible');
    if (overflows && !box.hasAttribute('tabindex')) {
      box.setAttribute('tabindex', '0');
      box.dataset.scrollFocus = '1';
    } else if (!overflows && box.dataset.scrollFocus) {
      box.removeAttribute('tabindex');
      delete box.dataset.scrollFocus;
    }
  }
}

export function keepScrollingReachable(root) {
  let queued = false;
  const later = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; mark(root); });
  };
  new MutationObserver(later).observe(root, { childList: true, subtree: true, characterData: true });
  addEventListener('resize', later);
  later();
}
