// Asks the S3 test server (S3_TEST_*) about one object directly, signed with Signature V4, so that
// a benchmark can tell when an upload has landed without asking the program (whose CPU it measures).
import { createHash, createHmac } from "node:crypto";
import { request } from "node:http";

const sha256 = (s) => createHash("sha256").update(s).digest("hex");
const hmac = (key, s) => createHmac("sha256", key).update(s).digest();
const segment = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());

// Sends METHOD (HEAD or DELETE) for BUCKET/KEY, path style; answers the status and headers.
function send(method, bucket, key) {
  const url = new URL(process.env.S3_TEST_ENDPOINT);
  const region = process.env.S3_TEST_REGION || "us-east-1";
  const path = `/${segment(bucket)}/${key.split("/").map(segment).join("/")}`;
  const amzDate = new Date().toISOString().replace(/[-:]|\.\d{3}/g, "");
  const day = amzDate.slice(0, 8);
  const empty = sha256("");
  const headers = { host: url.host, "x-amz-content-sha256": empty, "x-amz-date": amzDate };
  const names = Object.keys(headers).sort();
  const canonical = [method, path, "", ...names.map((n) => `${n}:${headers[n]}`), "", names.join(";"), empty].join("\n");
  const scope = `${day}/${region}/s3/aws4_request`;
  let key2 = hmac(`AWS4${process.env.S3_TEST_SECRET_KEY}`, day);
  for (const part of [region, "s3", "aws4_request"]) key2 = hmac(key2, part);
  const signature = createHmac("sha256", key2).update(["AWS4-HMAC-SHA256", amzDate, scope, sha256(canonical)].join("\n")).digest("hex");
  const authorization = `AWS4-HMAC-SHA256 Credential=${process.env.S3_TEST_ACCESS_KEY}/${scope}, SignedHeaders=${names.join(";")}, Signature=${signature}`;
  return new Promise((resolve, reject) => {
    const r = request({ host: url.hostname, port: url.port, method, path, headers: { ...headers, authorization } }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers }));
    });
    r.on("error", reject);
    r.end();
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
