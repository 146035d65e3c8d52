import { words } from "demo-words";

export function greeting(name: string): string {
  return `${words.hello}, ${name}`;
}
