// Client-side navigation between the pages of the UI.
//
// Every page lives at /ui/<name>; Vantrel answers those paths with
// index.html, so a reload or a bookmark lands on the same page. A page is
// { name, title, mount(container) } where mount may return a function that
// is called when the user leaves the page.

export class Router {
  constructor({ pages, fallback, container, onChange }) {
    this.pages = new Map(pages.map((page) => [page.name, page]));
    this.fallback = fallback;
    this.container = container;
    this.onChange = onChange;
    this.unmount = null;
    window.addEventListener('popstate', () => this.show(this.pageFor(location.pathname)));
    document.addEventListener('click', (event) => this.follow(event));
  }

  pageFor(pathname) {
    const match = /^\/ui\/([^/]+)\/?$/.exec(pathname);
    return this.pages.get(match?.[1]) ?? this.pages.get(this.fallback);
  }

  // Shows the page for the current address; an address that names no page
  // (such as /ui/index.html) is replaced by the fallback page's own one.
  start() {
    const page = this.pageFor(location.pathname);
    const path = pathOf(page);
    if (location.pathname !== path) {
      history.replaceState(null, '', path + location.search + location.hash);
    }
    this.show(page);
  }

  go(name) {
    const page = this.pages.get(name);
    if (location.pathname !== pathOf(page)) history.pushState(null, '', pathOf(page));
    this.show(page);
  }

  show(page) {
    if (this.unmount) this.unmount();
    this.container.replaceChildren();
    document.title = `${page.title} · Vantrel`;
    this.unmount = page.mount(this.container) ?? null;
    this.onChange?.(page);
  }

  // Plain left clicks on links marked data-route stay inside the page.
  follow(event) {
    const link = event.target.closest?.('a[data-route]');
    if (!link || event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const page = this.pageFor(new URL(link.href).pathname);
    event.preventDefault();
    this.go(page.name);
  }
}

export const pathOf = (page) => `/ui/${page.name}`;
