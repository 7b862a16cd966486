// Test page of the desktop window: shows what the bridge reports.
const root = document.getElementById("root");
root.textContent = "Ruxo test page";
window.__testPageLoaded = true;
