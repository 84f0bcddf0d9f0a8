// <folder-browser path="/x" files="[...]">: one list item per listing entry.
class FolderBrowser extends HTMLElement {
  static get observedAttributes() { return ["path", "files"]; }
  connectedCallback() { this.render(); }
  attributeChangedCallback() { this.render(); }
  render() {
    let files = [];
    try { files = JSON.parse(this.getAttribute("files") || "[]"); } catch { files = []; }
    const base = location.pathname.endsWith("/") ? location.pathname : location.pathname + "/";
    const list = document.createElement("ul");
    for (const f of files) {
      const li = document.createElement("li");
      li.className = f.is_dir ? "dir" : "file";
      li.dataset.size = String(f.size);
      const a = document.createElement("a");
      a.href = base + encodeURIComponent(f.name) + (f.is_dir ? "/" : "");
      a.textContent = f.name;
      li.append(a);
      list.append(li);
    }
    const heading = document.createElement("h1");
    heading.textContent = this.getAttribute("path") || "/";
    this.replaceChildren(heading, list);
  }
}
customElements.define("folder-browser", FolderBrowser);
