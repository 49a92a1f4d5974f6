import "./fonts.css";
import "./style.css";
import { render } from "preact";
import "./bridge";

function App() {
  return <main><h1>Drovik</h1></main>;
}

const root = document.getElementById("root");
if (!root) throw new Error("#root missing");
render(<App />, root);
