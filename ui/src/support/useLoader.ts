import { useCallback, useEffect, useRef, useState } from 'react';

export interface Loaded<T> {
  data: T | null;
  failed: boolean;
  loading: boolean;
  reload: () => void;
}

/**
 * Runs a request whenever its key changes or it is told to reload; a null key runs nothing. Each
 * run clears the data and the failed flag first; an answer of a replaced run, or one that arrives
 * after the component went away, is dropped.
 */
export function useLoader<T>(key: string | null, request: () => Promise<T>): Loaded<T> {
  const [state, setState] = useState<{ data: T | null; failed: boolean; loading: boolean }>({
    data: null,
    failed: false,
    loading: key !== null,
  });
  const [round, setRound] = useState(0);
  const latest = useRef(request);
  latest.current = request;

  useEffect(() => {
    if (key === null) {
      setState({ data: null, failed: false, loading: false });
      return undefined;
    }
    let current = true;
    setState({ data: null, failed: false, loading: true });
    latest.current().then(
      (data) => {
        if (current) setState({ data, failed: false, loading: false });
      },
      () => {
        if (current) setState({ data: null, failed: true, loading: false });
      },
    );
    return () => {
      current = false;
    };
  }, [key, round]);

  const reload = useCallback(() => setRound((value) => value + 1), []);
  return { ...state, reload };
}
