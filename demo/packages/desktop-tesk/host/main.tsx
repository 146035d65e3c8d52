// The demo application's host program. The demo engine runs it with bun and
// shows what it prints; it lives until the engine closes its standard input.
import { greeting } from "@orbel-demo/greeting";
import { words } from "demo-words";

const who: string = process.env.USER ?? "there";
console.log(greeting(who));
console.log(words.ready);
console.log(`bun ${Bun.version}, pid ${process.pid}`);

for await (const _ of Bun.stdin.stream()) {
  // Input is not used; the loop only ends when the engine goes away.
}
