// The argument form of the MCP tool-test dialog, derived from a tool's input schema.

export interface SchemaProperty {
  type?: string;
  description?: string;
  enum?: unknown[];
  minimum?: number;
  maximum?: number;
}

export interface ToolSchema {
  properties?: Record<string, SchemaProperty>;
  required?: string[];
}

export type FieldKind = 'enum' | 'string' | 'number' | 'boolean' | 'array' | 'object' | 'text';

export interface FormField {
  name: string;
  kind: FieldKind;
  label: string;
  required: boolean;
  placeholder?: string;
  options: unknown[];
  min?: number;
  max?: number;
}

function kindOf(p: SchemaProperty): FieldKind {
  if (Array.isArray(p.enum) && p.enum.length > 0) return 'enum';
  switch (p.type) {
    case 'string': return 'string';
    case 'number':
    case 'integer': return 'number';
    case 'boolean': return 'boolean';
    case 'array': return 'array';
    case 'object': return 'object';
    default: return 'text';
  }
}

/** One field per schema property, in the schema's order; none without properties. */
export function formFields(schema: ToolSchema | null | undefined): FormField[] {
  const props = schema?.properties;
  if (!props || typeof props !== 'object') return [];
  const required = new Set(Array.isArray(schema?.required) ? schema!.required : []);
  return Object.entries(props).map(([name, raw]) => {
    const p = raw && typeof raw === 'object' ? raw : {};
    const kind = kindOf(p);
    let label = name;
    if (p.type) label += ` (${p.type})`;
    if (p.description) label += ` — ${p.description}`;
    return {
      name,
      kind,
      label,
      required: required.has(name),
      placeholder: p.description,
      options: kind === 'enum' ? p.enum! : [],
      min: typeof p.minimum === 'number' ? p.minimum : undefined,
      max: typeof p.maximum === 'number' ? p.maximum : undefined,
    };
  });
}

/** Array and object arguments start as empty values; the others are sent only once given. */
export function emptyArgs(schema: ToolSchema | null | undefined): Record<string, unknown> {
  const values: Record<string, unknown> = {};
  for (const f of formFields(schema)) {
    if (f.kind === 'array') values[f.name] = [];
    else if (f.kind === 'object') values[f.name] = {};
  }
  return values;
}

/** One value per line, trimmed, empty lines dropped. */
export const arrayFromText = (text: string): string[] =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

/** The JSON value of the text, or {} when it is blank or not JSON. */
export function objectFromText(text: string): unknown {
  if (!text.trim()) return {};
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}
