import { useLayoutEffect, useRef, useState } from "react";

// A text field that holds what is typed itself: a key changes the owner's text through the
// field's change handler and draws nothing. `read` answers the owner's text and `subscribe`
// tells of its changes; whenever the owner's text differs from the field's (set from elsewhere,
// or a typed text the owner cleaned), it is written into the field. The field takes the answered
// `defaultValue` on its first drawing; `subscribe` is the one given then.
export function useHeldText<E extends HTMLInputElement | HTMLTextAreaElement>(
  read: () => string,
  subscribe: (changed: () => void) => () => void,
) {
  const ref = useRef<E>(null);
  const [defaultValue] = useState(read);
  const source = useRef({ read, subscribe });
  source.current = { read, subscribe };
  useLayoutEffect(() => {
    const show = () => {
      const el = ref.current;
      const text = source.current.read();
      if (el && el.value !== text) el.value = text;
    };
    show();
    return source.current.subscribe(show);
  }, []);
  return { ref, defaultValue };
}
