// Characters as the back end counts them: Unicode scalar values, not UTF-16 units.
export const passwordLength = (password: string) => [...password].length;

// Strength of a backup password, scored 0 to 5 by length and character classes.
export function passwordStrength(password: string): { score: number; label: string } {
  const n = passwordLength(password);
  let score = 0;
  if (n >= 10) score++;
  if (n >= 16) score++;
  if (/[a-z]/.test(password) && /[A-Z]/.test(password)) score++;
  if (/[0-9]/.test(password)) score++;
  if (/[^A-Za-z0-9]/.test(password)) score++;
  const labels = ["Too short", "Weak", "Fair", "Good", "Strong", "Very strong"];
  return { score, label: n < 10 ? "Too short" : labels[score] };
}

export const MIN_BACKUP_PASSWORD = 10;
