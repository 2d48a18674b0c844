// Talks to the S3 test server (S3_TEST_*) directly, signed with Signature V4, so that a benchmark
// can tell when an upload has landed, store its fixtures and time a plain download without asking
// the program (whose CPU it measures).
import { createHash, createHmac } from "node:crypto";
import { request } from "node:http";

const sha256 = (s) => createHash("sha256").update(s).digest("hex");
const hmac = (key, s) => createHmac("sha256", key).update(s).digest();
const segment = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

// Sends METHOD for BUCKET/KEY (BUCKET alone when KEY is null), path style, with BODY (a Buffer, for PUT); answers the status,
// the headers and the size of the answer's body.
function send(method, bucket, key, body = null) {
  const url = new URL(process.env.S3_TEST_ENDPOINT);
  const region = process.env.S3_TEST_REGION || "us-east-1";
  const path = `/${segment(bucket)}${key === null ? "" : "/" + key.split("/").map(segment).join("/")}`;
  const amzDate = new Date().toISOString().replace(/[-:]|\.\d{3}/g, "");
  const day = amzDate.slice(0, 8);
  const empty = sha256(body ?? "");
  const headers = { host: url.host, "x-amz-content-sha256": empty, "x-amz-date": amzDate };
  const names = Object.keys(headers).sort();
  const canonical = [method, path, "", ...names.map((n) => `${n}:${headers[n]}`), "", names.join(";"), empty].join("\n");
  const scope = `${day}/${region}/s3/aws4_request`;
  let key2 = hmac(`AWS4${process.env.S3_TEST_SECRET_KEY}`, day);
  for (const part of [region, "s3", "aws4_request"]) key2 = hmac(key2, part);
  const signature = createHmac("sha256", key2).update(["AWS4-HMAC-SHA256", amzDate, scope, sha256(canonical)].join("\n")).digest("hex");
  const authorization = `AWS4-HMAC-SHA256 Credential=${process.env.S3_TEST_ACCESS_KEY}/${scope}, SignedHeaders=${names.join(";")}, Signature=${signature}`;
  return new Promise((resolve, reject) => {
    const sent = { ...headers, authorization, ...(body ? { "content-length": body.length } : {}) };
    const r = request({ host: url.hostname, port: url.port, method, path, headers: sent }, (res) => {
      let size = 0;
      res.on("data", (d) => { size += d.length; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, size }));
    });
    r.on("error", reject);
    r.end(body ?? undefined);
  });
}

// The object's size, or null when there is none.
export async function storedSize(bucket, key) {
  const { status, headers } = await send("HEAD", bucket, key);
  if (status === 404) return null;
  if (status !== 200) throw new Error(`HEAD ${bucket}/${key} answered ${status}`);
  return Number(headers["content-length"]);
}

export async function deleteObject(bucket, key) {
  const { status } = await send("DELETE", bucket, key);
  if (status !== 204 && status !== 200 && status !== 404) throw new Error(`DELETE ${bucket}/${key} answered ${status}`);
}

// Makes BUCKET; one that is already there (made by an earlier run) is kept.
export async function createBucket(bucket) {
  const { status } = await send("PUT", bucket, null);
  if (status !== 200 && status !== 409) throw new Error(`PUT ${bucket} answered ${status}`);
}

export async function putObject(bucket, key, bytes) {
  const { status } = await send("PUT", bucket, key, bytes);
  if (status !== 200) throw new Error(`PUT ${bucket}/${key} answered ${status}`);
}

// Downloads the whole object; answers the milliseconds from the request to its last byte.
export async function timedGet(bucket, key) {
  const t0 = performance.now();
  const { status, size } = await send("GET", bucket, key);
  if (status !== 200) throw new Error(`GET ${bucket}/${key} answered ${status}`);
  return { ms: performance.now() - t0, size };
}
