// Client-side checks of new names; the back end checks again.

export function validateObjectName(name: string): string | undefined {
  if (name.trim() === "") return "Enter a name.";
  if (name.includes("/")) return "Names cannot contain \"/\".";
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return "Names cannot contain control characters.";
  if (new TextEncoder().encode(name).length > 1024) return "The name is too long.";
  return undefined;
}

export function validateBucketName(name: string): string | undefined {
  if (name.length < 3 || name.length > 63) return "Bucket names must be 3\u201363 characters long.";
  if (!/^[a-z0-9.-]+$/.test(name)) return "Use only lowercase letters, digits, dots and hyphens.";
  if (!/^[a-z0-9]/.test(name) || !/[a-z0-9]$/.test(name)) return "Start and end with a letter or digit.";
  if (name.includes("..")) return "Bucket names cannot contain two adjacent dots.";
  if (/^\d+\.\d+\.\d+\.\d+$/.test(name)) return "Bucket names cannot look like an IP address.";
  return undefined;
}
