// Test page of the desktop window: shows that it loaded, and confirms a quit request.
const root = document.getElementById("root");
root.textContent = "Ruxo test page";
window.__testPageLoaded = true;
const q = window.__QUARN_INTERNALS__;
if (q) q.listen("quarn://quit-requested", () => q.invoke("quit_confirmed").catch(() => {}));
