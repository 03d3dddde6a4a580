// Puts the stored colour theme on the page before its first paint, so that a
// dark theme never shows one light frame while the interface script loads.
// The page's script policy allows only scripts of its own origin, hence this
// small file instead of an inline script. The theme provider takes over once
// the interface runs; the key and the rules here are the same as its own.
(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem("norvelta.theme");
  } catch (error) {
    // Without storage the default theme applies.
  }
  if (theme === "system") {
    var media = typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)");
    theme = media && media.matches ? "dark" : "light";
  }
  if (theme !== "dark") theme = "light";
  var root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(theme);
})();
