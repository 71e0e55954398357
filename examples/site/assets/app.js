document.querySelector("p").insertAdjacentHTML("beforeend", " <em>(scripts run too)</em>");
