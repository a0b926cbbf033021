import { getBridge } from "./bridge";
import { start } from "./app";
import "./style.css";

void start(getBridge(), document);
