// A strict multipart/form-data parser (RFC 7578) for request bodies.
// Returns parts {name, filename, contentType, data (Buffer), json}; throws an
// Error with a readable reason on malformed input.

export function boundaryOf(contentType) {
  const m = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType || '');
  return m ? (m[1] || m[2]) : null;
}

function parseDisposition(value) {
  const out = { type: value.split(';')[0].trim().toLowerCase() };
  const re = /;\s*([a-zA-Z0-9_*-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g;
  let m;
  while ((m = re.exec(value))) {
    const key = m[1].toLowerCase();
    const val = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
    if (key === 'filename*') {
      const enc = /^([^']*)'[^']*'(.*)$/.exec(val);
      out.filename = enc ? decodeURIComponent(enc[2]) : val;
    } else {
      out[key] = val;
    }
  }
  return out;
}

export function parseMultipart(body, contentType) {
  const boundary = boundaryOf(contentType);
  if (!boundary) throw new Error('multipart body without a boundary parameter');
  const delim = Buffer.from(`--${boundary}`);
  const parts = [];
  let pos = body.indexOf(delim);
  if (pos < 0) throw new Error('multipart body does not contain its boundary');
  for (;;) {
    pos += delim.length;
    // "--" after a delimiter closes the body.
    if (body[pos] === 0x2d && body[pos + 1] === 0x2d) return parts;
    if (body[pos] !== 0x0d || body[pos + 1] !== 0x0a) throw new Error('boundary line not ended by CRLF');
    pos += 2;
    const headerEnd = body.indexOf('\r\n\r\n', pos);
    if (headerEnd < 0) throw new Error('part headers not terminated by an empty line');
    const headers = {};
    for (const line of body.subarray(pos, headerEnd).toString('utf8').split('\r\n')) {
      const i = line.indexOf(':');
      if (i <= 0) throw new Error(`malformed part header line ${JSON.stringify(line)}`);
      headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
    }
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), headerEnd + 4);
    if (next < 0) throw new Error('multipart body not closed by the final boundary');
    const data = body.subarray(headerEnd + 4, next);
    const disp = headers['content-disposition'];
    if (!disp) throw new Error('part without Content-Disposition');
    const d = parseDisposition(disp);
    if (d.type !== 'form-data' || d.name === undefined) throw new Error(`part disposition must be form-data with a name: ${disp}`);
    const part = {
      name: d.name,
      filename: d.filename ?? null,
      contentType: headers['content-type'] || null,
      headers,
      data: Buffer.from(data),
      json: undefined,
    };
    if (part.name === 'payload_json' || (part.contentType || '').startsWith('application/json')) {
      try {
        part.json = JSON.parse(part.data.toString('utf8'));
      } catch (e) {
        throw new Error(`part ${part.name} is not valid JSON: ${e.message}`);
      }
    }
    parts.push(part);
    pos = next + 2;
  }
}
