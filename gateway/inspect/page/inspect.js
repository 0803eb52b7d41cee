"use strict";
// A placeholder until the page itself lands: lists the requests by their summaries, as text.
fetch("api/requests").then((r) => r.json()).then((data) => {
  const list = document.getElementById("requests");
  for (const s of data.requests) {
    const row = document.createElement("li");
    row.textContent = s.method + " " + s.path + " " + s.status;
    list.appendChild(row);
  }
  document.getElementById("status").textContent = data.requests.length + " requests";
});
