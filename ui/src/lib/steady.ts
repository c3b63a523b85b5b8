// A component that is drawn again only when one of its props changed (compared one by one, as
// references), so that an update of its parent that leaves its props alone passes it by. Its own
// state and subscriptions still update it as usual.
import { Component, h, type ComponentType } from "preact";

export function sameProps(a: object, b: object): boolean {
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(rb, k) && Object.is(ra[k], rb[k]));
}

export function steady<P extends object>(inner: ComponentType<P>): ComponentType<P> {
  class Steady extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      return !sameProps(this.props as object, next);
    }
    render() {
      return h(inner, this.props as P);
    }
  }
  return Steady as unknown as ComponentType<P>;
}
