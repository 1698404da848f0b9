// The readers every command bridge checks the core's replies with. Each
// returns the value at `where` or throws a ShapeError naming the place of
// the first wrong value; the bridges turn it into a sentence naming the
// command.

export class ShapeError extends Error {
  readonly where: string;
  constructor(where: string) {
    super(where);
    this.where = where;
  }
}

export type Fields = Readonly<Record<string, unknown>>;

export function record(value: unknown, where: string): Fields {
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new ShapeError(where);
  return value as Fields;
}

export function text(o: Fields, key: string, where: string): string {
  const v = o[key];
  if (typeof v !== "string") throw new ShapeError(`${where}.${key}`);
  return v;
}

// The core always writes these keys, null when empty; a missing key means the same.
export function optionalText(o: Fields, key: string, where: string): string | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "string") throw new ShapeError(`${where}.${key}`);
  return v;
}

export function flag(o: Fields, key: string, where: string): boolean {
  const v = o[key];
  if (typeof v !== "boolean") throw new ShapeError(`${where}.${key}`);
  return v;
}

export function integer(o: Fields, key: string, where: string): number {
  const v = o[key];
  if (typeof v !== "number" || !Number.isInteger(v)) throw new ShapeError(`${where}.${key}`);
  return v;
}

export function optionalInteger(o: Fields, key: string, where: string): number | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "number" || !Number.isInteger(v)) throw new ShapeError(`${where}.${key}`);
  return v;
}

export function listOf<T>(value: unknown, where: string, item: (value: unknown, where: string) => T): T[] {
  if (!Array.isArray(value)) throw new ShapeError(where);
  return value.map((element, i) => item(element, `${where}[${i}]`));
}

export function list<T>(o: Fields, key: string, where: string, item: (value: unknown, where: string) => T): T[] {
  return listOf(o[key], `${where}.${key}`, item);
}

export function textItem(value: unknown, where: string): string {
  if (typeof value !== "string") throw new ShapeError(where);
  return value;
}
