// Request validation against Discord's OpenAPI description (v10 paths; the bot
// talks v9, whose request bodies for the routes used here are the same except
// where noted below).
//
// Lenient where the document is stricter than the live API:
// - integer-typed permission fields (overwrite allow/deny, role permissions,
//   application commands' default_member_permissions) also accept decimal strings: the API takes int-parseable strings and the
//   docs tell clients to send strings.
// Stricter where the document is looser than the live API (checked in rest.mjs):
// - message content is limited to 2000 characters (the schema says 4000).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const here = path.dirname(fileURLToPath(import.meta.url));

export function findOpenApiDocument() {
  const candidates = [
    process.env.DISCORD_OPENAPI_JSON,
    // Discord's own OpenAPI description (discord/discord-api-spec, commit
    // 74fda0fad044407ea280043a03ffc9bc64c4e49e), kept unchanged beside the fake.
    path.resolve(here, 'discord-openapi.json'),
  ].filter(Boolean);
  for (const c of candidates) if (fs.existsSync(c)) return c;
  throw new Error(`discord-openapi.json not found (looked in ${candidates.join(', ')}); set DISCORD_OPENAPI_JSON`);
}

const LENIENT_INTEGER_KEYS = new Set(['allow', 'deny', 'permissions', 'default_member_permissions']);

function relaxPermissionIntegers(node, key) {
  if (Array.isArray(node)) return node.map((n) => relaxPermissionIntegers(n, null));
  if (!node || typeof node !== 'object') return node;
  const out = {};
  for (const [k, v] of Object.entries(node)) {
    if (k === 'properties' && v && typeof v === 'object') {
      out.properties = {};
      for (const [pk, pv] of Object.entries(v)) out.properties[pk] = relaxPermissionIntegers(pv, pk);
    } else {
      out[k] = relaxPermissionIntegers(v, null);
    }
  }
  const t = out.type;
  const isInt = t === 'integer' || (Array.isArray(t) && t.includes('integer'));
  if (key && LENIENT_INTEGER_KEYS.has(key) && isInt) {
    return { anyOf: [out, { type: 'string', pattern: '^[0-9]+$' }] };
  }
  return out;
}

// Maps ajv keywords to the error codes Discord puts in `errors` trees.
function discordErrorCode(e) {
  switch (e.keyword) {
    case 'required': return ['BASE_TYPE_REQUIRED', 'This field is required'];
    case 'maxLength': return ['BASE_TYPE_BAD_LENGTH', `Must be ${e.params.limit} or fewer in length.`];
    case 'minLength': return ['BASE_TYPE_BAD_LENGTH', `Must be ${e.params.limit} or more in length.`];
    case 'maxItems': return ['BASE_TYPE_MAX_LENGTH', `Must be ${e.params.limit} or fewer in length.`];
    case 'minItems': return ['BASE_TYPE_MIN_LENGTH', `Must be ${e.params.limit} or more in length.`];
    case 'maximum': return ['NUMBER_TYPE_MAX', `int value should be less than or equal to ${e.params.limit}.`];
    case 'minimum': return ['NUMBER_TYPE_MIN', `int value should be greater than or equal to ${e.params.limit}.`];
    case 'enum': return ['BASE_TYPE_CHOICES', `Value must be one of ${JSON.stringify(e.params.allowedValues)}.`];
    case 'format': return ['BASE_TYPE_BAD_FORMAT', `Value is not a valid ${e.params.format}.`];
    case 'pattern': return ['NUMBER_TYPE_COERCE', 'Value is not snowflake.'];
    default: return ['BASE_TYPE_INVALID', e.message || 'Invalid value'];
  }
}

// Turns ajv errors into Discord's error tree: keys follow the request, array
// indices as string keys, leaves {_errors: [{code, message}]}.
export function errorTree(errors) {
  const tree = {};
  for (const e of errors || []) {
    const parts = e.instancePath.split('/').slice(1).map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
    if (e.keyword === 'required') parts.push(e.params.missingProperty);
    let node = tree;
    for (const p of parts) node = node[p] ||= {};
    const [code, message] = discordErrorCode(e);
    (node._errors ||= []);
    if (!node._errors.some((x) => x.code === code)) node._errors.push({ code, message });
  }
  return tree;
}

export function describeErrors(errors) {
  return (errors || []).slice(0, 8).map((e) => `${e.instancePath || '/'} ${e.message}${e.params?.missingProperty ? ` (${e.params.missingProperty})` : ''}`).join('; ');
}

let shared = null;

export class OpenApiValidator {
  static get() {
    if (!shared) shared = new OpenApiValidator(findOpenApiDocument());
    return shared;
  }

  constructor(file) {
    const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: true });
    addFormats(this.ajv);
    this.ajv.addFormat('int32', { type: 'number', validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 });
    this.ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
    this.ajv.addFormat('double', { type: 'number', validate: () => true });
    this.ajv.addFormat('snowflake', /^(0|[1-9][0-9]*)$/);
    this.ajv.addFormat('nonce', () => true);
    this.ajv.addKeyword('x-discord-union');
    const components = relaxPermissionIntegers(doc.components, null);
    // Attachment ids in a message body are the indices of the files[n] parts;
    // Discord's own examples send them as numbers.
    const att = components.schemas.MessageAttachmentRequest?.properties;
    if (att?.id) att.id = { anyOf: [att.id, { type: 'integer', minimum: 0 }] };
    this.ajv.addSchema({ $id: 'discord', components });
    this.compiled = new Map();
    // Path templates, most literal segments first so /users/@me beats /users/{id}.
    this.templates = Object.keys(doc.paths).map((t) => {
      const names = [];
      const re = new RegExp('^' + t.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{([^}]+)\}/g, (_, n) => {
        names.push(n);
        return '([^/]+)';
      }) + '$');
      return { template: t, re, names };
    }).sort((a, b) => a.names.length - b.names.length);
  }

  // Finds the OpenAPI path for a concrete path ("/channels/1/messages").
  match(p) {
    for (const t of this.templates) {
      const m = t.re.exec(p);
      if (m) {
        const params = {};
        t.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
        return { template: t.template, params };
      }
    }
    return null;
  }

  operation(template, method) {
    return this.doc.paths[template]?.[method.toLowerCase()] || null;
  }

  compile(key, schema) {
    let v = this.compiled.get(key);
    if (!v) {
      v = this.ajv.compile(schema);
      this.compiled.set(key, v);
    }
    return v;
  }

  // Rewrites local refs so a schema taken from the document compiles on its own.
  static rebase(schema) {
    return JSON.parse(JSON.stringify(schema).replace(/"#\/components\//g, '"discord#/components/'));
  }

  // Validates a body of the given media type for template+method.
  // Returns {ok, errors, reason}.
  validateBody(template, method, mediaType, body) {
    const op = this.operation(template, method);
    const content = op?.requestBody?.content;
    if (!content) {
      return { ok: false, reason: `no request body is defined for ${method} ${template}`, errors: [] };
    }
    const media = content[mediaType];
    if (!media) {
      return { ok: false, reason: `content type ${mediaType} not accepted by ${method} ${template}`, errors: [] };
    }
    const schema = relaxPermissionIntegers(OpenApiValidator.rebase(media.schema), null);
    const v = this.compile(`${method} ${template} ${mediaType}`, schema);
    if (v(body)) return { ok: true, errors: [] };
    return { ok: false, errors: v.errors, reason: describeErrors(v.errors) };
  }

  // Compiles the request schemas of the given [method, template] pairs now, so
  // the first request of a test is not slowed by schema compilation.
  warm(pairs) {
    for (const [method, template] of pairs) {
      const content = this.operation(template, method)?.requestBody?.content || {};
      for (const mediaType of Object.keys(content)) {
        if (mediaType === 'application/x-www-form-urlencoded') continue;
        this.validateBody(template, method, mediaType, {});
      }
    }
  }

  hasBody(template, method) {
    return !!this.operation(template, method)?.requestBody;
  }

  // Validates path and query parameters (query values coerced from text).
  validateParams(template, method, pathParams, query) {
    const errs = [];
    const pathItem = this.doc.paths[template] || {};
    const params = [...(pathItem.parameters || []), ...(this.operation(template, method)?.parameters || [])];
    for (const p of params) {
      const raw = p.in === 'path' ? pathParams[p.name] : p.in === 'query' ? query[p.name] : undefined;
      if (raw === undefined) {
        if (p.required) errs.push({ name: p.name, code: 'BASE_TYPE_REQUIRED', message: 'This field is required' });
        continue;
      }
      const schema = OpenApiValidator.rebase(p.schema || {});
      let value = raw;
      const type = schema.type;
      if (type === 'integer' || type === 'number') {
        if (!/^-?[0-9]+(\.[0-9]+)?$/.test(raw)) {
          errs.push({ name: p.name, code: 'NUMBER_TYPE_COERCE', message: `Value "${raw}" is not int.` });
          continue;
        }
        value = Number(raw);
      } else if (type === 'boolean') {
        if (!/^(true|false|True|False|1|0)$/.test(raw)) {
          errs.push({ name: p.name, code: 'BOOLEAN_TYPE_COERCE', message: `Value "${raw}" is not a valid boolean.` });
          continue;
        }
        value = /^(true|True|1)$/.test(raw);
      }
      const v = this.compile(`param ${template} ${method} ${p.in} ${p.name}`, schema);
      if (!v(value)) {
        const e = v.errors[0];
        let [code, message] = discordErrorCode(e);
        if (e.keyword === 'pattern' || (e.keyword === 'type' && schema.$ref)) {
          code = 'NUMBER_TYPE_COERCE';
          message = `Value "${raw}" is not snowflake.`;
        }
        errs.push({ name: p.name, code, message });
      }
    }
    return errs;
  }
}
