// Placeholder interface: the list of ships, refreshed every 10 s and after ship events.
"use strict";

(function () {
  const bridge = window.__HOLLIN__;
  const list = document.getElementById("ships");
  const status = document.getElementById("status");

  function render(ships) {
    list.replaceChildren();
    for (const ship of ships) {
      const item = document.createElement("li");
      item.dataset.pierPath = ship.pierPath;
      const name = document.createElement("span");
      name.className = "ship-name";
      name.textContent = ship.nickname || ship.name || ship.pierPath;
      const state = document.createElement("span");
      state.className = "ship-status " + ship.status;
      state.textContent = ship.status;
      item.append(name, state);
      list.append(item);
    }
    status.textContent = ships.length === 0 ? "No ships yet." : ships.length + (ships.length === 1 ? " ship" : " ships");
  }

  function refresh() {
    bridge.invoke("get_running_ships").then(render, (err) => {
      status.textContent = String(err);
    });
  }

  if (!bridge) {
    status.textContent = "The native bridge is not available.";
    return;
  }
  bridge.invoke("plugin:app|version").then((v) => {
    document.getElementById("version").textContent = "v" + v;
  });
  for (const name of ["ship-ready", "ship-exited", "ship-code", "ship-azimuth-name", "ship-nickname-updated",
                      "ship-icon-updated"]) {
    bridge.listen(name, refresh);
  }
  bridge.listen("ship-log", (payload) => {
    if (payload && typeof payload.pier_path === "string") {
      bridge.invoke("append_ship_log_line", { pierPath: payload.pier_path, line: payload.line }).catch((err) => {
        console.error(err);
      });
    }
  });
  refresh();
  setInterval(refresh, 10000);
})();
