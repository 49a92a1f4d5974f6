import "./fonts.css";
import "./style.css";
import { render } from "preact";
import "./bridge";
import { App } from "./App";
import { markFirstFrame } from "./marks";

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
render(<App />, root);

markFirstFrame();
