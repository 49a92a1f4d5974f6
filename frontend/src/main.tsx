import "./fonts.css";
import "./style.css";
import { render } from "preact";
import "./bridge";
import { App } from "./App";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
render(<App />, root);

// WebKitGTK keeps no paint timings for the app's scheme, so the page marks when
// its first frame has been drawn: a task queued from the frame's callback runs
// once that frame is out.
requestAnimationFrame(() => setTimeout(() => performance.mark("first-frame")));
